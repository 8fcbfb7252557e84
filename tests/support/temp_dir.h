#pragma once

#include <cstdint>
#include <filesystem>

namespace testimage {

// A fresh folder under the system's temporary directory (or under `parent`), removed with all
// its contents when the object goes away.
class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes the first `bytes` bytes of `from` (all of it when shorter) to `to`, for images and key
// files cut short; returns `to`.
std::filesystem::path TruncatedCopy(const std::filesystem::path& from, const std::filesystem::path& to,
                                    uint64_t bytes);

}  // namespace testimage
