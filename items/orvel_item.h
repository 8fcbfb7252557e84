#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "items/item_metadata.h"
#include "storage/result.h"

namespace orvel {

class QuotaArea;

// The base of every named object of the directory tree.
class OrvelItem {
 public:
  OrvelItem(std::string name, ItemMetadataRef metadata);
  virtual ~OrvelItem() = default;

  // Builds the item of the right kind from a record: link, file, a quota's root directory or
  // a plain directory.
  static Result<std::shared_ptr<OrvelItem>> Load(std::shared_ptr<QuotaArea> quota_area, std::string name,
                                                 ItemMetadataRef metadata);

  const std::string& name() const { return name_; }
  bool HasMetadata() const { return metadata_.block != nullptr; }
  // The item's record, read in place. Throws std::logic_error for an item without one
  // (a shadow directory).
  const ItemMetadata& GetMetadata() const;
  const ItemMetadataRef& metadata() const { return metadata_; }

 protected:
  std::string name_;
  ItemMetadataRef metadata_;
};

// An item that stands for a link; it has no operation of its own.
class Link : public OrvelItem, public std::enable_shared_from_this<Link> {
 public:
  Link(std::string name, ItemMetadataRef metadata, std::shared_ptr<QuotaArea> quota_area);
  ~Link() override;

 private:
  std::shared_ptr<QuotaArea> quota_area_;
};

// The stored name with its letter case restored from the record's case bitmap.
std::string RestoreNameCase(const ItemMetadata& record, const std::string& lower_name);

// "/" followed by the path's generic form.
std::string DisplayPath(const std::filesystem::path& path);

}  // namespace orvel
