/*
 * Estimates what 4-bit weights save against 16-bit ones and serves that as the admin usage report,
 * along with the number and UTF-8 text helpers the install job also uses. handle_admin_usage first
 * gets a carbon intensity from carbon_g_per_kwh. That function keeps a locked process-wide cache
 * for 1800 s, and on a miss it asks a geolocation service and then a carbon service through curl,
 * falling back to a country table. usage_report then takes each model's size from the catalog, its
 * id, or a default of 7 billion, and turns its token count into kWh and grams of CO2. The text
 * helpers all decode through decode_one, which accepts only shortest-form scalar UTF-8.
 */
#include "server/install/energy.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "server/core/config.hpp"
#include "server/core/endpoints.hpp"
#include "server/core/process.hpp"
#include "server/http/reply.hpp"
#include "server/install/catalog.hpp"

namespace vt::server {

using nlohmann::json;

// std::round sends halves away from zero: 2.5 gives 3 and -2.5 gives -3.
double nearest(double x) { return std::round(x); }
// Scales, rounds and scales back: 2.25 becomes 22.5, then 23, then 2.3.
double r1(double x) { return nearest(x * 10.0) / 10.0; }
double r3(double x) { return nearest(x * 1000.0) / 1000.0; }

std::optional<double> parse_decimal(std::string_view text) {
  // from_chars takes no leading "+"; a sign after it would be a second sign.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this check, "+-5" would reach from_chars as "-5" and be accepted.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  // Covers both "" and a lone "+".
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out-of-range magnitudes are still numbers (infinite or zero).
  if (ec == std::errc::result_out_of_range) {
    // strtod needs a NUL-terminated string, so it works on a copy. It returns an infinity or a
    // tiny value, so "1e400" gives inf.
    std::string copy(text);
    char* stop = nullptr;
    value = std::strtod(copy.c_str(), &stop);
    if (stop != copy.c_str() + copy.size()) return std::nullopt;
    return value;
  }
  // Rejects partial parses such as "7x" or "7 ".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

json metrics(double p, double g) {
  // Evaluated in exactly this order: some sizes round differently otherwise.
  const double e16 = ((p * 0.576) * 1000000.0) / 3600000.0;
  const double e4 = ((p * 0.274) * 1000000.0) / 3600000.0;
  json m = json::object();
  // At g=480 and p=7, 480*1.12 = 537.6, which rounds to 538.
  m["co2_fp16_g_1m"] = nearest(g * e16);
  m["co2_q4_g_1m"] = nearest(g * e4);
  // Rounds the difference of the two unrounded products, so it need not equal the difference of
  // the two rounded figures.
  m["co2_saved_g_1m"] = nearest(g * e16 - g * e4);
  m["energy_ratio"] = 2.1;
  // Two bytes per parameter: p=8 gives 16.0 GB, and 8*0.55 gives 4.4 GB for q4.
  m["fp16_gb"] = r1(p + p);
  m["kwh_saved_1m"] = r3(e16 - e4);
  m["q4_gb"] = r1(p * 0.55);
  // p cancels out of this formula, which leaves about 72.5 before rounding.
  m["saved_pct"] = nearest((1.0 - (p * 0.55) / (p + p)) * 100.0);
  return m;
}

// Scans for runs of digits and dots that are followed by "m" or "b". For "llama-3.1-8b", "3.1" is
// followed by "-" and skipped, then "8" followed by "b" gives 8. For "smollm-360m", 360/1000 gives
// 0.36.
std::optional<double> params_from_id(std::string_view id) {
  // Only ASCII digits, ".", "m" and "b" matter below, and no other character
  // lower-cases into one of them, so ASCII lower-casing is enough.
  std::string s(id);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  while (i < s.size()) {
    if (!is_digit(s[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && (is_digit(s[j]) || s[j] == '.')) ++j;
    // A run that reaches the end of the id ends the whole scan with none, so "model-7" gives none.
    if (j == s.size()) return std::nullopt;
    if (s[j] == 'm' || s[j] == 'b') {
      std::string_view run(s.data() + i, j - i);
      size_t points = 0;
      for (char c : run) points += c == '.';
      // Runs with two or more points, such as "1.2.3b", are passed over.
      if (points <= 1) {
        if (std::optional<double> x = parse_decimal(run)) {
          double v = s[j] == 'm' ? *x / 1000.0 : *x;
          // Values outside 0.05 to 2000 keep the scan going: "qwen-30m" gives 0.03, which is
          // skipped.
          if (v >= 0.05 && v <= 2000.0) return v;
        }
      }
    }
    // Resumes after the whole run, so the digits of a rejected run are never read again as a
    // shorter number.
    i = j;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- text

namespace {

// One UTF-8 sequence at the start of text: its code point and length, or a
// length of 0 when it is not a valid (shortest-form, scalar) sequence.
std::pair<char32_t, size_t> decode_one(std::string_view text) {
  // Callers pass non-empty text only, because they call with an offset below the size.
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t cp;
  // Leaving out C0 and C1 rejects overlong two-byte forms, and stopping at F4 keeps the lead bytes
  // within U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return {0, 0};
  }
  // A sequence cut off by the end of the text is invalid.
  if (text.size() < len) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, values above U+10FFFF, and surrogates. For
  // example, E0 80 80 decodes to 0 and fails here.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return {0, 0};
  return {cp, len};
}

bool is_space(char32_t c) {
  // The zero-width space U+200B is not in this set.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code points of UTF-8 text with their byte offsets; invalid bytes come
// out as U+FFFD of length one.
struct CodePoint {
  char32_t cp;
  size_t at;
  size_t len;
};
std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_one(text.substr(i));
    // Each bad byte becomes its own U+FFFD of length 1, so the offsets stay exact and decoding
    // restarts at the next byte.
    if (len == 0) {
      out.push_back({0xFFFD, i, 1});
      i += 1;
    } else {
      out.push_back({cp, i, len});
      i += len;
    }
  }
  return out;
}

}  // namespace

bool has_control_chars(std::string_view text) {
  for (const CodePoint& c : code_points(text))
    if (c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F)) return true;
  return false;
}

std::string_view trim_ws(std::string_view text) {
  std::vector<CodePoint> cps = code_points(text);
  size_t first = 0, last = cps.size();
  while (first < last && is_space(cps[first].cp)) ++first;
  while (last > first && is_space(cps[last - 1].cp)) --last;
  // An empty view at the end of text, so the result still points into text.
  if (first == last) return text.substr(text.size());
  // The byte span from the start of the first kept code point to the end of the last one.
  return text.substr(cps[first].at, cps[last - 1].at + cps[last - 1].len - cps[first].at);
}

std::string_view first_token(std::string_view text) {
  std::vector<CodePoint> cps = code_points(text);
  size_t k = 0;
  while (k < cps.size() && is_space(cps[k].cp)) ++k;
  if (k == cps.size()) return {};
  size_t start = cps[k].at;
  while (k < cps.size() && !is_space(cps[k].cp)) ++k;
  // A token with no white space after it runs to the end of the text.
  size_t end = k < cps.size() ? cps[k].at : text.size();
  return text.substr(start, end - start);
}

std::u32string code_points_lenient(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_one(text.substr(i));
    if (len == 0) {
      // The byte is read as Latin-1, so a lone 0xE9 becomes U+00E9.
      out.push_back(static_cast<unsigned char>(text[i]));
      i += 1;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const CodePoint& c : code_points(text)) {
    // A correctly encoded U+FFFD has length 3 and is copied unchanged. A truncated E0 80 becomes
    // two replacements, one for each byte.
    if (c.cp == 0xFFFD && c.len == 1)
      out += "\xEF\xBF\xBD";
    else
      out.append(text.substr(c.at, c.len));
  }
  return out;
}

// ---------------------------------------------------------------- carbon

double country_g_per_kwh(const std::optional<std::string>& country) {
  struct Row {
    const char* code;
    double g;
  };
  static constexpr Row kTable[] = {
      {"SE", 30},  {"NO", 30},  {"IS", 30},  {"CH", 45},  {"FR", 56},  {"CA", 120},
      {"BR", 100}, {"ES", 170}, {"GB", 230}, {"IT", 330}, {"US", 370}, {"DE", 380},
      {"NL", 360}, {"JP", 480}, {"AU", 520}, {"CN", 580}, {"IN", 630}, {"PL", 660},
      {"ZA", 710},
  };
  // Exact, case-sensitive match: "se" misses and gets the default.
  if (country)
    for (const Row& row : kTable)
      if (*country == row.code) return row.g;
  // Absent or unknown countries get 480, the same value as the cache's initial figure.
  return 480.0;
}

std::string plain_decimal(double x) {
  char buf[512];
  // Fixed format with no precision gives the shortest digits that read back exactly. 512 bytes
  // holds even the largest double, which has about 309 integer digits.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

Locked<CarbonCache>& carbon_cache() {
  // A function-local static is initialised once, on first use.
  static Locked<CarbonCache> cache;
  return cache;
}

namespace {

// One JSON value from a captured curl run; discarded when there is none.
json curl_json(std::vector<std::string> args, std::optional<std::string> stdin_text = {}) {
  Command cmd;
  cmd.argv = std::move(args);
  cmd.argv.insert(cmd.argv.begin(), "curl");
  cmd.output = Output::capture;
  cmd.stdin_text = std::move(stdin_text);
  ProcessResult r = run_process(cmd);
  // A curl that never started is reported as discarded, which the callers treat as "not an
  // object".
  if (!r.started) return json(json::value_t::discarded);
  return parse_json_text(r.out);
}

std::string carbon_token() {
  std::string token = cfg().carbon_token;
  if (token.empty()) {
    // The config value wins. The environment variable is used only when the config value is empty
    // and the variable is valid UTF-8.
    if (const char* env = std::getenv("VANTOREL_CARBON_TOKEN"); env && valid_utf8(env)) token = env;
  }
  // The token travels as one header line: one with line breaks or other
  // control characters could add headers of its own, so it is not sent.
  if (has_control_chars(token)) token.clear();
  return token;
}

}  // namespace

CarbonReading carbon_g_per_kwh(Locked<CarbonCache>& cache,
                               const std::function<SteadyClock::time_point()>& now) {
  // The lock stays held through both network requests, so concurrent callers wait for one lookup
  // instead of each fetching.
  auto held = cache.lock();
  if (held->fetched_at) {
    const auto at = now();
    // A clock reading earlier than fetched_at counts as 0 seconds, so the cached value is used.
    const long long passed =
        at < *held->fetched_at
            ? 0
            : std::chrono::duration_cast<std::chrono::seconds>(at - *held->fetched_at).count();
    // Inclusive: an entry exactly 1800 s old is still served.
    if (passed <= 1800) return {held->g_per_kwh, held->source};
  }

  json geo = curl_json({"-s", "--max-time", "8", std::string(endpoints::kGeolocation)});
  std::optional<std::string> country, region;
  if (geo.is_object()) {
    // An empty countryCode is treated as absent, so it gets the 480 default.
    if (auto it = geo.find("countryCode");
        it != geo.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      country = it->get<std::string>();
    if (auto it = geo.find("regionName"); it != geo.end() && it->is_string())
      region = it->get<std::string>();
  }
  // For example, with no regionName the label is "?, SE".
  const std::string label = region.value_or("?") + ", " + country.value_or("?");

  const std::string token = carbon_token();  // read whether or not there is a location

  std::optional<double> live;
  // With no token, or no location, no live request is made and the table value is used.
  if (geo.is_object() && !token.empty()) {
    auto lat = geo.find("lat");
    auto lon = geo.find("lon");
    if (lat != geo.end() && lon != geo.end() && lat->is_number() && lon->is_number()) {
      const std::string url = std::string(endpoints::kCarbonBase) +
                              "/v3/carbon-intensity/latest?lat=" + plain_decimal(lat->get<double>()) +
                              "&lon=" + plain_decimal(lon->get<double>());
      // The token reaches curl on its standard input, never its command line.
      json answer = curl_json({"-s", "--max-time", "8", "-H", "@-", url}, "auth-token: " + token + "\n");
      if (answer.is_object()) {
        // A missing or non-numeric carbonIntensity also falls back to the table.
        if (auto it = answer.find("carbonIntensity"); it != answer.end() && it->is_number())
          live = it->get<double>();
      }
    }
  }

  CarbonReading reading;
  if (live) {
    reading = {*live, "live \xC2\xB7 ElectricityMaps \xC2\xB7 " + label};
  } else {
    reading = {country_g_per_kwh(country), label + " grid average"};
  }
  // Fallback readings are cached too, so a failed lookup is not retried for 1800 s.
  held->source = reading.source;
  held->g_per_kwh = reading.g_per_kwh;
  // The clock is read again after the requests, so the 1800 s window starts when the lookup has
  // finished.
  held->fetched_at = now();
  return reading;
}

CarbonReading carbon_g_per_kwh() {
  return carbon_g_per_kwh(carbon_cache(), [] { return SteadyClock::now(); });
}

// ---------------------------------------------------------------- usage

json usage_report(const UsageMap& usage, const CarbonReading& carbon) {
  const double g = carbon.g_per_kwh;
  json models = json::array();
  std::uint64_t total_requests = 0, total_tokens = 0;
  double sum_used_g = 0.0, sum_saved_g = 0.0, sum_saved_kwh = 0.0;
  for (const auto& [id, counts] : usage) {
    // 7 billion is used when neither the catalog nor the id gives a size.
    double p = 7.0;
    if (const CatalogRow* row = find_catalog_row(id))
      p = row->params_b;
    else if (std::optional<double> from_id = params_from_id(id))
      p = *from_id;
    const double tokens = static_cast<double>(counts.tokens);
    // For p=7 and a million tokens: 7*0.266*1e6/3.6e6 = 0.517 kWh used and 0.603 kWh saved.
    const double kwh = ((p * 0.266) * tokens) / 3600000.0;
    const double saved = ((p * 0.30999999999999994) * tokens) / 3600000.0;
    json entry = json::object();
    // At g=480 these give 289 g saved and 248 g used.
    entry["co2_saved_g"] = nearest(g * saved);
    entry["co2_used_g"] = nearest(g * kwh);
    entry["fp16_gb"] = r1(p + p);
    entry["kwh_used"] = r3(kwh);
    entry["model"] = id;
    entry["q4_gb"] = r1(p * 0.55);
    entry["requests"] = counts.requests;
    entry["saved_pct"] = 73;
    entry["tokens"] = counts.tokens;
    models.push_back(std::move(entry));
    total_requests += counts.requests;  // unsigned: wraps
    total_tokens += counts.tokens;
    // Totals add the unrounded values and round once at the end, so they can differ from the sum
    // of the rounded entries.
    sum_used_g += g * kwh;
    sum_saved_g += g * saved;
    sum_saved_kwh += saved;
  }
  json reply = json::object();
  reply["carbon_g_per_kwh"] = r1(g);
  reply["carbon_source"] = carbon.source;
  reply["models"] = std::move(models);
  reply["total_co2_saved_g"] = nearest(sum_saved_g);
  reply["total_co2_used_g"] = nearest(sum_used_g);
  reply["total_kwh_saved"] = r3(sum_saved_kwh);
  reply["total_requests"] = total_requests;
  reply["total_tokens"] = total_tokens;
  return reply;
}

Reply handle_admin_usage(Request&, ServerCtx&) {
  CarbonReading carbon = carbon_g_per_kwh();  // before the counters are copied
  return json_resp(dump_json(usage_report(usage_snapshot(), carbon)));
}

}  // namespace vt::server
