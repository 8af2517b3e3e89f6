/*
 * Keeps shared objects under numeric ids drawn from one process-wide counter, each table guarding
 * its own map with a mutex. Removal happens under that lock, while the close step runs after it is
 * released.
 */
#include "shell/resources.hpp"

#include <fmt/format.h>
#include <atomic>
#include <vector>

namespace dovra::shell {

namespace {
// Shared by all tables and atomic, because each table's mutex guards only its own entries.
std::atomic<ResourceId> next_id{1};
}  // namespace

std::string invalid_resource_message(ResourceId id) {
  return fmt::format("The resource id {} is invalid.", id);
}

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  ResourceId id = next_id.fetch_add(1);
  std::lock_guard lock(mutex_);
  entries_.emplace(id, std::move(resource));
  return id;
}

std::shared_ptr<Resource> ResourceTable::find_any(ResourceId id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

std::shared_ptr<Resource> ResourceTable::take(ResourceId id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  auto resource = std::move(it->second);
  entries_.erase(it);
  return resource;
}

std::expected<void, std::string> ResourceTable::close(ResourceId id) {
  // Of two threads closing the same id, only one gets the resource from take; the other gets the
  // error.
  auto resource = take(id);
  if (!resource) return std::unexpected(invalid_resource_message(id));
  resource->on_close();
  return {};
}

void ResourceTable::clear() {
  // Swapped out first, so an on_close that calls back into this table does not deadlock on the
  // mutex.
  std::map<ResourceId, std::shared_ptr<Resource>> removed;
  {
    std::lock_guard lock(mutex_);
    removed.swap(entries_);
  }
  for (auto& [id, resource] : removed) resource->on_close();
}

}  // namespace dovra::shell
