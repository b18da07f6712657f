/*
 * Keeps one process-wide configuration behind a lock: readers get a copy, and until the first
 * publish they get default values.
 */
#include "server/core/config.hpp"

#include <atomic>

#include "common/check.hpp"

namespace vt::server {

namespace {

std::atomic<bool> g_published{false};

Locked<Config>& shared_config() {
  static Locked<Config> config;
  return config;
}

}  // namespace

Config cfg() {
  if (!g_published.load(std::memory_order_acquire)) return Config{};
  return shared_config().copy();
}

void publish_config(Config config) {
  shared_config().replace(std::move(config));
  // The flag is set only after the replacement, so a reader that sees it finds the published
  // configuration.
  g_published.store(true, std::memory_order_release);
}

}  // namespace vt::server
