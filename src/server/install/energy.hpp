// What 4-bit weights save against 16-bit ones: memory, energy and CO2 per
// model size and for the tokens generated so far, at the local grid's carbon
// intensity.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/check.hpp"
#include "server/core/context.hpp"
#include "server/core/usage.hpp"
#include "server/http/http.hpp"

namespace vt::server {

// GET /admin/usage: usage with energy and carbon figures.
Reply handle_admin_usage(Request& req, ServerCtx& ctx);

// Rounding of figures shown to users: halves away from zero.
double nearest(double x);
double r1(double x);  // one decimal place
double r3(double x);  // three decimal places

// A decimal floating-point number filling the whole text ("7", "2.5", "7.",
// "+1e3", "inf"); none for anything else.
std::optional<double> parse_decimal(std::string_view text);

// The size figures of a model of params_b billion parameters and the CO2 of
// a million generated tokens at g_per_kwh.
nlohmann::json metrics(double params_b, double g_per_kwh);

// A parameter count in billions read from a model id ("llama-3.1-8b" -> 8,
// "smollm-360m" -> 0.36), or none.
std::optional<double> params_from_id(std::string_view id);

using SteadyClock = std::chrono::steady_clock;

struct CarbonCache {
  std::string source = "world average";
  double g_per_kwh = 480.0;
  std::optional<SteadyClock::time_point> fetched_at;  // none forces a lookup
};

struct CarbonReading {
  double g_per_kwh = 0.0;
  std::string source;
};

// The grid carbon intensity at the machine's location and where it came
// from; looked up at most every 1,800 s, never failing. Main thread only.
CarbonReading carbon_g_per_kwh();
// The same lookup on a given cache and clock (the clock is read before and
// after the outbound requests).
CarbonReading carbon_g_per_kwh(Locked<CarbonCache>& cache,
                               const std::function<SteadyClock::time_point()>& now);
// The process-wide cache.
Locked<CarbonCache>& carbon_cache();

// The country table behind the live figure ("SE" -> 30, unknown -> 480).
double country_g_per_kwh(const std::optional<std::string>& country_code);

// A latitude or longitude as the carbon service wants it: the shortest
// decimal that reads back exactly, never with an exponent.
std::string plain_decimal(double x);

// The GET /admin/usage object for a copy of the usage counters.
nlohmann::json usage_report(const UsageMap& usage, const CarbonReading& carbon);

// Text helpers shared by the outbound lookups and the install job.
// Control characters: U+0000-U+001F, U+007F and U+0080-U+009F.
bool has_control_chars(std::string_view text);
// White space at both ends removed (Unicode white space, as in UTF-8 text).
std::string_view trim_ws(std::string_view text);
// The first white-space-separated token, empty when there is none.
std::string_view first_token(std::string_view text);
// The characters of UTF-8 text; a byte that starts no valid sequence stands
// for the character of its own value.
std::u32string code_points_lenient(std::string_view text);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string repair_utf8(std::string_view text);

}  // namespace vt::server
