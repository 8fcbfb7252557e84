#pragma once

#include <filesystem>
#include <memory>

namespace orvel {
class Directory;
class QuotaArea;
}  // namespace orvel

// Prints every quota at or below `directory` with its allocator state. A failure inside one
// entry is reported on standard error and the walk goes on with the next.
void DumpDirectory(int depth, const std::shared_ptr<orvel::Directory>& directory, const std::filesystem::path& path);

// Prints one quota's range of device blocks, its free-block count, its metadata-block cache
// and its free ranges, merged where they touch.
void DumpQuota(int depth, const std::filesystem::path& path, const std::shared_ptr<orvel::QuotaArea>& quota);
