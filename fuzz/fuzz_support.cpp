/*
 * Gives the fuzz targets a fresh scratch directory, preferring shared memory, and reads whole
 * files as bytes.
 */
#include "fuzz_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vt::fuzz {

std::string make_scratch_dir(std::string_view prefix) {
  struct stat st{};
  std::string base = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
  std::string templ = base + "/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp fills in the trailing XXXXXX in place, so templ becomes the created path; failing to
  // create it is a finding.
  expect(::mkdtemp(templ.data()) != nullptr, "cannot create a scratch directory");
  return templ;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened leaves the result empty.
  s << in.rdbuf();
  return s.str();
}

}  // namespace vt::fuzz
