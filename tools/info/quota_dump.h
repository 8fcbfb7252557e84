#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace orvel {
class Directory;
class EnteredDirectories;
class QuotaArea;
}  // namespace orvel

// Prints every quota at or below `directory` with its allocator state. A failure inside one
// entry is reported on standard error and the walk goes on with the next. `entered` holds the
// directories dumped so far: a record naming one of them again (its own directory or an
// ancestor) is reported as a corrupted directory instead of being walked forever.
void DumpDirectory(int depth, const std::shared_ptr<orvel::Directory>& directory, const std::filesystem::path& path,
                   orvel::EnteredDirectories& entered);

// Prints one quota's range of device blocks, its free-block count, its metadata-block cache
// and its free ranges, merged where they touch.
void DumpQuota(int depth, const std::filesystem::path& path, const std::shared_ptr<orvel::QuotaArea>& quota);
