/*
 * Turns directory records into typed items and handles the two text forms of their names. Load
 * reads a record's flags and builds a link, a file or a directory, entering a child quota where
 * the record asks for one. The item keeps a reference to its record, not a copy, so GetMetadata
 * reads the fields from the block the item holds. RestoreNameCase and DisplayPath work on their
 * arguments alone.
 */
#include "items/orvel_item.h"

#include <cctype>
#include <stdexcept>

#include "items/directory.h"
#include "items/file.h"
#include "storage/block.h"
#include "storage/quota_area.h"

namespace orvel {

OrvelItem::OrvelItem(std::string name, ItemMetadataRef metadata)
    : name_(std::move(name)), metadata_(std::move(metadata)) {}

const ItemMetadata& OrvelItem::GetMetadata() const {
  if (!metadata_.block) throw std::logic_error("Item has no metadata record");
  return *View<ItemMetadata>(metadata_.block->Data(), metadata_.offset);
}

Link::Link(std::string name, ItemMetadataRef metadata, std::shared_ptr<QuotaArea> quota_area)
    : OrvelItem(std::move(name), std::move(metadata)), quota_area_(std::move(quota_area)) {}
Link::~Link() = default;

Result<std::shared_ptr<OrvelItem>> OrvelItem::Load(std::shared_ptr<QuotaArea> quota_area, std::string name,
                                                   ItemMetadataRef metadata) {
  // This view points into the block that metadata keeps loaded, so flags and block number are
  // copied out before metadata is moved into the new item.
  const ItemMetadata& record = *View<ItemMetadata>(metadata.block->Data(), metadata.offset);
  const uint32_t flags = record.flags.get();
  // The link bit is tested first and wins over the directory and quota bits; without the directory
  // bit, a quota bit has no effect.
  if (flags & kLink) return std::shared_ptr<OrvelItem>(std::make_shared<Link>(std::move(name), std::move(metadata), std::move(quota_area)));
  if (!(flags & kDirectory))
    return std::shared_ptr<OrvelItem>(std::make_shared<File>(std::move(name), std::move(metadata), std::move(quota_area)));
  const uint32_t block = record.block.get();
  if (flags & kQuota) {
    auto child = quota_area->LoadChildQuota(block, QuotaLog2BlockSize(flags));
    if (!child.has_value()) return child.error();
    // The directory's blocks belong to the child quota, while its name and record still come from
    // the parent's directory.
    auto directory = (*child)->GetRootDirectory(std::move(name), std::move(metadata));
    if (!directory.has_value()) return directory.error();
    return std::shared_ptr<OrvelItem>(std::move(*directory));
  }
  auto directory = quota_area->LoadDirectory(block, std::move(name), std::move(metadata));
  if (!directory.has_value()) return directory.error();
  return std::shared_ptr<OrvelItem>(std::move(*directory));
}

std::string RestoreNameCase(const ItemMetadata& record, const std::string& lower_name) {
  const std::size_t length = record.name_length;
  if (length != lower_name.size()) throw std::runtime_error("Unexepected filename length");
  // The bitmap runs on past its declared single byte, so the record must be the one in its block,
  // not a copied struct.
  const auto* bitmap = reinterpret_cast<const uint8_t*>(&record) + ItemMetadata::kFixedSize;
  std::string name;
  name.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(lower_name[i]);
    // Lowest bit first: character 9 is bit 1 of byte 1, and "readme" with a first byte of 0x01
    // becomes "Readme".
    const bool upper = (bitmap[i / 8] >> (i % 8)) & 1;
    // Only A-Z and a-z change: the C locale's conversions.
    name.push_back(static_cast<char>(upper ? std::toupper(byte) : std::tolower(byte)));
  }
  return name;
}

std::string DisplayPath(const std::filesystem::path& path) {
  // The leading "/", then the generic form: a root alone is "/", names are joined by one "/".
  std::string display(1, '/');
  bool empty_form = true;
  for (const auto& component : path) {
    if (component == "/") {
      display += '/';
    } else {
      // A relative "save/system" becomes "/save/system"; an absolute "/save/system" keeps its own
      // root and becomes "//save/system".
      if (!empty_form && display.back() != '/') display += '/';
      display += component.string();
    }
    empty_form = false;
  }
  return display;
}

}  // namespace orvel
