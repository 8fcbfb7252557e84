#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "items/directory.h"
#include "items/file.h"

namespace orvel {
class BlocksDevice;
class OrvelDevice;
}  // namespace orvel
class ProgressLine;
class ReencryptorBlocksDevice;
class WorkerPool;

// Reads every structure of a volume through its recording block device, so that each block
// in use is recorded. Failures are reported on standard error and counted; the walk goes on.
// Everything but the hash checks of file data runs on the caller's thread.
class VolumeWalk {
 public:
  // `unit_reader`, a device over the same image and key that records nothing, reads file data
  // on the pool's threads.
  VolumeWalk(ReencryptorBlocksDevice& device, std::shared_ptr<orvel::BlocksDevice> unit_reader, WorkerPool& pool,
             ProgressLine& progress);
  virtual ~VolumeWalk() = default;

  void ExploreTransactionsAreas(orvel::OrvelDevice& volume);
  // Throws kDirectoryCorrupted for a directory entered before: a record naming its own
  // directory or an ancestor would otherwise be walked forever.
  void ExploreDirectory(const std::shared_ptr<orvel::Directory>& directory, const std::filesystem::path& path,
                        bool shadow_root);

  // Structures that could not be read.
  int failures() const { return failures_; }

 protected:
  // Reads a file's contents to its end, reporting a file that cannot be read whole.
  virtual void ReadFile(const std::shared_ptr<orvel::File>& file, const std::filesystem::path& path);
  void PrintExploringProgress(std::string name);
  // Reports one structure that could not be read.
  void Failed(const std::string& line);

 private:
  void ExploreQuota(const std::shared_ptr<orvel::Directory>& directory, const std::filesystem::path& path);
  // False when the contents stop at a unit that cannot be read.
  bool ReadContents(orvel::File::DataCategoryReader& reader, uint64_t size);

  ReencryptorBlocksDevice& device_;
  const std::shared_ptr<orvel::BlocksDevice> unit_reader_;
  WorkerPool& pool_;
  ProgressLine& progress_;
  int failures_ = 0;
  orvel::EnteredDirectories entered_directories_;
};
