/*
 * Limits chat requests per client in fixed windows: client_key reduces the peer to its address,
 * and rate_check counts that key in a RateTable, either one passed in with a given time or the
 * process-wide one behind rate_table() with the steady clock.
 */
#include "server/chat/rate_limit.hpp"

#include <algorithm>
#include <climits>

namespace vt::server {

std::string client_key(const Request& req) {
  // The layer gives the address in its canonical text (RFC 5952 for IPv6);
  // a zone suffix is not part of the address.
  std::string key = req.peer;
  std::size_t zone = key.find('%');
  // For example "fe80::1%eth0" becomes "fe80::1".
  if (zone != std::string::npos) key.resize(zone);
  return key;
}

bool rate_check(RateTable& table, std::string_view key, std::uint32_t limit,
                std::chrono::steady_clock::time_point now) {
  auto it = table.entries.find(std::string(key));
  if (it == table.entries.end()) {
    // Sweeps run only when a new key arrives at sweep_at, and the next threshold doubles what
    // survives: 1500 survivors set it to 3000.
    if (table.entries.size() >= table.sweep_at) {
      std::erase_if(table.entries, [&](const auto& kv) {
        return now > kv.second.start && now - kv.second.start >= kRateWindow;
      });
      table.sweep_at = std::max<std::size_t>(1024, 2 * table.entries.size());
    }
    it = table.entries.emplace(std::string(key), RateEntry{0, now}).first;
  }
  RateEntry& e = it->second;
  // A start later than now counts as no time elapsed.
  auto elapsed = now > e.start ? now - e.start : std::chrono::steady_clock::duration::zero();
  if (elapsed >= kRateWindow) {
    e.count = 1;
    e.start = now;
  } else if (e.count < UINT32_MAX) {
    ++e.count;
  }
  return e.count <= limit;
}

Locked<RateTable>& rate_table() {
  static Locked<RateTable> table;
  return table;
}

bool rate_check(std::string_view key, std::uint32_t limit) {
  auto now = std::chrono::steady_clock::now();
  auto table = rate_table().lock();
  return rate_check(*table, key, limit, now);
}

}  // namespace vt::server
