// The children that spawn started, by process id. Each entry carries a serial
// number of its own: once a child has been reaped the system may hand its id to
// a newer child, so the end of the older child removes its entry only while the
// entry is still the one it was given, never the newer child's.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "plugins/shell/src/process/command.h"

namespace folian::shell {

class ChildTable {
 public:
  using Serial = std::uint64_t;

  // Records the child under its pid and returns the entry's serial. An entry
  // already under that pid is replaced; the replaced child is released (its
  // input closes) and receives no signal.
  Serial insert(CommandChild child);

  // Takes the pid's entry out (kill removes before it kills).
  std::optional<CommandChild> take(std::uint32_t pid);

  // Removes the pid's entry and kills that child with the lock held. None when
  // there was no entry.
  std::optional<Result<void, IoError>> kill(std::uint32_t pid);

  // Removes the pid's entry only if it still carries the serial; the child is
  // released without a kill. True when something was removed.
  bool remove_if_current(std::uint32_t pid, Serial serial);

  // A share of the pid's child's input writer, none when there is no entry.
  // The write itself happens on the child's writer thread, outside this
  // table's lock, so a child that does not read holds up nobody else.
  std::optional<ChildInput> input(std::uint32_t pid) const;

  // Takes every entry, leaving the table empty (the exit work kills them after
  // the lock is released).
  std::vector<CommandChild> take_all();

  std::size_t size() const;

 private:
  struct Entry {
    Serial serial;
    CommandChild child;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, Entry> children_;
  Serial next_serial_ = 1;
};

}  // namespace folian::shell
