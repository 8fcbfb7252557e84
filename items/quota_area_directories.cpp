// The directories of a quota area.
#include "items/directory.h"
#include "storage/quota_area.h"

namespace orvel {

Result<std::shared_ptr<Directory>> QuotaArea::LoadDirectory(uint32_t area_block, std::string name,
                                                            ItemMetadataRef metadata) {
  // False loads the block's existing contents, where formatting passes true for fresh ones.
  // Whatever the load error was, callers see kDirectoryCorrupted.
  auto block = LoadMetadataBlock(area_block, false);
  if (!block.has_value()) return OrvelError::kDirectoryCorrupted;
  return std::make_shared<Directory>(std::move(name), std::move(metadata), shared_from_this(), std::move(*block));
}

// The header supplies only the block; the caller passes name and record, since these lie outside
// this area's own directories, or in block 0 for the volume's root.
Result<std::shared_ptr<Directory>> QuotaArea::GetRootDirectory(std::string name, ItemMetadataRef metadata) {
  return LoadDirectory(header().root_directory_block.get(), std::move(name), std::move(metadata));
}

Result<std::shared_ptr<Directory>> QuotaArea::GetShadowDirectory1() {
  // The empty reference leaves the directory without a record: HasMetadata is false and
  // GetMetadata throws.
  return LoadDirectory(header().shadow_directory_block_1.get(), ".shadow_dir_1", {});
}

Result<std::shared_ptr<Directory>> QuotaArea::GetShadowDirectory2() {
  return LoadDirectory(header().shadow_directory_block_2.get(), ".shadow_dir_2", {});
}

}  // namespace orvel
