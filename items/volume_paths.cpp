// Path lookups of the volume, one component at a time from the root directory.
#include <cstdint>
#include <filesystem>

#include "items/directory.h"
#include "items/file.h"
#include "items/item_metadata.h"
#include "storage/block.h"
#include "storage/orvel_device.h"
#include "storage/quota_area.h"

namespace orvel {

Result<std::shared_ptr<Directory>> OrvelDevice::GetRootDirectory() {
  // The root is a quota's directory and nothing else; the tools take its kind from these flags.
  const uint32_t flags = View<ItemMetadata>(block0_->Data(), kRootDirectoryRecordOffset)->flags.get();
  if ((flags & (kDirectory | kQuota | kLink)) != (kDirectory | kQuota)) return OrvelError::kDirectoryCorrupted;
  return GetRootArea()->GetRootDirectory("", ItemMetadataRef{block0_, kRootDirectoryRecordOffset});
}

namespace {

// Not found is an empty result; anything else cannot be handed on through a plain handle.
template <typename T>
std::shared_ptr<T> ValueOrEmpty(Result<std::shared_ptr<T>> result) {
  if (result.has_value()) return std::move(*result);
  if (result.error() == OrvelError::kItemNotFound) return nullptr;
  throw OrvelException(result.error());
}

std::shared_ptr<Directory> Enter(std::shared_ptr<Directory> directory, EnteredDirectories& entered) {
  if (directory) entered.Enter(*directory);
  return directory;
}

std::shared_ptr<Directory> WalkDirectories(OrvelDevice& device, const std::filesystem::path& path,
                                           EnteredDirectories& entered) {
  auto directory = Enter(ValueOrEmpty(device.GetRootDirectory()), entered);
  for (const auto& component : path) {
    if (!directory) break;
    if (component == "/") continue;
    directory = Enter(ValueOrEmpty(directory->GetDirectory(component.string())), entered);
  }
  return directory;
}

}  // namespace

std::shared_ptr<Directory> OrvelDevice::GetDirectory(const std::string& path) {
  EnteredDirectories entered;
  return WalkDirectories(*this, path, entered);
}

std::shared_ptr<OrvelItem> OrvelDevice::GetItem(const std::string& path) {
  if (path == "/") return GetDirectory(path);
  const std::filesystem::path generic(path);
  EnteredDirectories entered;
  auto parent = WalkDirectories(*this, generic.parent_path(), entered);
  if (!parent) return nullptr;
  auto item = ValueOrEmpty(parent->GetItem(generic.filename().string()));
  Enter(std::dynamic_pointer_cast<Directory>(item), entered);
  return item;
}

std::shared_ptr<File> OrvelDevice::GetFile(const std::string& path) {
  const std::filesystem::path generic(path);
  EnteredDirectories entered;
  auto parent = WalkDirectories(*this, generic.parent_path(), entered);
  if (!parent) return nullptr;
  return ValueOrEmpty(parent->GetFile(generic.filename().string()));
}

}  // namespace orvel
