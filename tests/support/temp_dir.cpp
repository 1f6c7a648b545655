/*
 * Makes a uniquely named folder under the system's temporary directory and removes it with its
 * contents.
 */
#include "tests/support/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace talviq::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "talviq-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has replaced the X's in place.
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace talviq::test
