// Managed state by type: one instance per type, registered once and reached by
// type from anywhere the application handle goes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "framework/fatal.h"

namespace folian {

std::string demangled_type_name(const std::type_info& type);

class StateManager {
 public:
  // Registering a type twice is a fatal stop.
  template <class T>
  T& manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted) fatal("state for type '" + demangled_type_name(typeid(T)) + "' is already being managed");
    return *static_cast<T*>(it->second.get());
  }
  // Registers an object owned elsewhere, such as a page service that others
  // reach by its type; it must outlive the manager's users.
  template <class T>
  T& publish(T& value) {
    return manage<T>(std::shared_ptr<T>(std::shared_ptr<void>(), &value));
  }
  template <class T, class... Args>
  T& emplace(Args&&... args) {
    return manage<T>(std::make_shared<T>(std::forward<Args>(args)...));
  }

  // nullptr when the type was never registered.
  template <class T>
  T* try_get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // Asking for state that was never registered is a fatal stop.
  template <class T>
  T& get() const {
    if (T* p = try_get<T>()) return *p;
    fatal("state not managed for field `" + demangled_type_name(typeid(T)) +
          "`; call .manage() before using this state");
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace folian
