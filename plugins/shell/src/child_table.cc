#include "plugins/shell/src/child_table.h"

namespace folian::shell {

ChildTable::Serial ChildTable::insert(CommandChild child) {
  std::uint32_t pid = child.pid();
  std::optional<CommandChild> replaced;
  Serial serial;
  {
    std::lock_guard lock(mutex_);
    // Drawn under the lock, so no two entries share a serial. If pid 40 is recorded as serial 1
    // and again as serial 2, remove_if_current(40, 1) leaves the newer entry alone.
    serial = next_serial_++;
    auto it = children_.find(pid);
    if (it != children_.end()) {
      replaced.emplace(std::move(it->second.child));
      it->second = Entry{serial, std::move(child)};
    } else {
      children_.emplace(pid, Entry{serial, std::move(child)});
    }
  }
  return serial;  // the replaced child, if any, is released here, outside the lock
}

std::optional<CommandChild> ChildTable::take(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(pid);
  if (it == children_.end()) return std::nullopt;
  std::optional<CommandChild> out(std::move(it->second.child));
  children_.erase(it);
  return out;
}

std::optional<Result<void, IoError>> ChildTable::kill(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(pid);
  if (it == children_.end()) return std::nullopt;
  CommandChild child = std::move(it->second.child);
  children_.erase(it);
  // A signal and a wake-up of the child's writer: nothing here waits for a
  // write or for the child's end.
  return std::optional<Result<void, IoError>>(std::move(child).kill());
}

bool ChildTable::remove_if_current(std::uint32_t pid, Serial serial) {
  // Declared before the lock so that it is destroyed after it: the child is released with the
  // mutex free.
  std::optional<CommandChild> removed;
  std::lock_guard lock(mutex_);
  auto it = children_.find(pid);
  if (it == children_.end() || it->second.serial != serial) return false;
  removed.emplace(std::move(it->second.child));
  children_.erase(it);
  return true;
}

std::optional<ChildInput> ChildTable::input(std::uint32_t pid) const {
  std::lock_guard lock(mutex_);
  auto it = children_.find(pid);
  if (it == children_.end()) return std::nullopt;
  return it->second.child.input();
}

std::vector<CommandChild> ChildTable::take_all() {
  std::unordered_map<std::uint32_t, Entry> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(children_);
  }
  std::vector<CommandChild> out;
  out.reserve(all.size());
  for (auto& [pid, entry] : all) out.push_back(std::move(entry.child));
  return out;
}

std::size_t ChildTable::size() const {
  std::lock_guard lock(mutex_);
  return children_.size();
}

}  // namespace folian::shell
