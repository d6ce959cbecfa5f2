// Resource tables: objects kept for the page under unsigned 32-bit ids (an
// update found by the page's check, for example). There is one table for the
// application, one per window and one per web view; the exit sequence empties
// them all.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace folian {

using ResourceId = std::uint32_t;

class ResourceTable {
 public:
  template <class T>
  ResourceId add(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    ResourceId id = next_++;
    entries_.emplace(id, Entry{std::type_index(typeid(T)), std::move(value)});
    return id;
  }

  // nullptr when the id is unknown or holds another type.
  template <class T>
  std::shared_ptr<T> get(ResourceId id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.value);
  }

  template <class T>
  std::shared_ptr<T> take(ResourceId id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    auto value = std::static_pointer_cast<T>(std::move(it->second.value));
    entries_.erase(it);
    return value;
  }

  bool close(ResourceId id) {
    std::shared_ptr<void> doomed;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    doomed = std::move(it->second.value);
    entries_.erase(it);
    return true;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // Releases every object; the objects are destroyed outside the lock.
  void clear() {
    std::map<ResourceId, Entry> doomed;
    {
      std::lock_guard lock(mutex_);
      doomed.swap(entries_);
    }
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
  };
  mutable std::mutex mutex_;
  std::map<ResourceId, Entry> entries_;
  ResourceId next_ = 1;
};

}  // namespace folian
