// Objects that pages hold by id: stores, update handles, downloaded packages, images, menus...
// Each web view has a table, and the application has one more for objects shared between web
// views. Ids are unsigned 32-bit and unique across all tables of the process.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace dovra::shell {

class Resource {
 public:
  virtual ~Resource() = default;
  // Called once when a page closes the resource or its table is cleared, outside the table's lock.
  virtual void on_close() {}
};

using ResourceId = std::uint32_t;

// The failure text for an id that names nothing of the expected kind.
std::string invalid_resource_message(ResourceId id);

class ResourceTable {
 public:
  ResourceId add(std::shared_ptr<Resource> resource);
  // The resource under the id when it is a T; nothing otherwise.
  template <class T>
  std::shared_ptr<T> find(ResourceId id) const {
    return std::dynamic_pointer_cast<T>(find_any(id));
  }
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> get(ResourceId id) const {
    if (auto found = find<T>(id)) return found;
    return std::unexpected(invalid_resource_message(id));
  }
  std::shared_ptr<Resource> find_any(ResourceId id) const;
  // Removes the resource and runs its close step.
  std::expected<void, std::string> close(ResourceId id);
  // Removes without running the close step; gives what was removed.
  std::shared_ptr<Resource> take(ResourceId id);
  // Closes everything (the web view or application ends).
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<ResourceId, std::shared_ptr<Resource>> entries_;
};

}  // namespace dovra::shell
