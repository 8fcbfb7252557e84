#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>

namespace orvel {
class Directory;
class File;
class OrvelDevice;
}  // namespace orvel
class ReencryptorBlocksDevice;

// Reads every structure of a volume through its recording block device, so that each block
// in use is recorded. Failures are reported on standard error and counted; the walk goes on.
class VolumeWalk {
 public:
  explicit VolumeWalk(const ReencryptorBlocksDevice& device) : device_(device) {}

  void ExploreTransactionsAreas(orvel::OrvelDevice& volume);
  // Throws kDirectoryCorrupted for a directory entered before: a record naming its own
  // directory or an ancestor would otherwise be walked forever.
  void ExploreDirectory(const std::shared_ptr<orvel::Directory>& directory, const std::filesystem::path& path,
                        bool shadow_root);

  // Structures that could not be read.
  int failures() const { return failures_; }

 private:
  void PrintExploringProgress(std::string name);
  void ExploreQuota(const std::shared_ptr<orvel::Directory>& directory, const std::filesystem::path& path);
  void ReadFile(const std::shared_ptr<orvel::File>& file, const std::filesystem::path& path);
  // Reports one structure that could not be read.
  void Failed(const std::string& line);

  const ReencryptorBlocksDevice& device_;
  int failures_ = 0;
  std::unordered_set<uint32_t> entered_directories_;  // root blocks of the directories explored
};
