/*
 * Gives tests scratch folders tied to an object's lifetime, and shortened copies of files. A
 * TempDir gets a unique name from mkdtemp and deletes the whole tree in its destructor, so paths
 * below it must not be used after that.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace testimage {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
  std::string pattern = (parent / "orvel-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so path_ can be taken from pattern only after the
  // call.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("testimage: cannot create a temporary folder");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TruncatedCopy(const std::filesystem::path& from, const std::filesystem::path& to,
                                    uint64_t bytes) {
  std::ifstream in(from, std::ios::binary);
  // Clamped to the file's size, because a read past the end would set failbit and look like a copy
  // error below.
  std::vector<char> data(static_cast<size_t>(std::min<uint64_t>(bytes, std::filesystem::file_size(from))));
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!in || !out) throw std::runtime_error("testimage: cannot copy " + from.string());
  return to;
}

}  // namespace testimage
