// Shared pieces of the fuzz targets: a property that must hold, and
// throw-away files for readers that take a path.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vt::fuzz {

// A broken property is a finding: the message goes to the error stream and
// the run stops as a crash, so libFuzzer keeps the input.
[[noreturn]] inline void finding(std::string_view what) {
  std::fprintf(stderr, "FINDING: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void expect(bool ok, std::string_view what) {
  if (!ok) finding(what);
}

// A fresh private directory under the shared-memory file system when there is
// one, so the targets that write files do not wear a disk.
std::string make_scratch_dir(std::string_view prefix);

// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace vt::fuzz
