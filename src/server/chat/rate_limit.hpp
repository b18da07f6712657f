// The chat rate limiter: chat completions per client in fixed windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/check.hpp"
#include "server/http/http.hpp"

namespace vt::server {

// The rate limiter's key for a request: the peer address without its port.
std::string client_key(const Request& req);

struct RateEntry {
  std::uint32_t count = 0;
  std::chrono::steady_clock::time_point start;
};

// Requests counted per client key in fixed 60-second windows. Entries whose
// window has ended are dropped once the table has grown, which counts the
// same as keeping them.
struct RateTable {
  std::unordered_map<std::string, RateEntry> entries;
  std::size_t sweep_at = 1024;
};

inline constexpr std::chrono::seconds kRateWindow{60};

// Counts one request of the client and tells whether it stays within limit.
bool rate_check(RateTable& table, std::string_view key, std::uint32_t limit,
                std::chrono::steady_clock::time_point now);

// The same over the process-wide rate_table and the monotonic clock.
bool rate_check(std::string_view key, std::uint32_t limit);

Locked<RateTable>& rate_table();

}  // namespace vt::server
