/*
 * Tracks each running file write as a list entry, so that the exit can wait for the list to empty
 * and then give up on what is left. A write goes through begin, set_temporary, then replace or
 * drop_temporary, and its ticket's destructor removes the entry. One mutex guards the list, so a
 * rename and the exit's clean-up cannot overlap.
 */
#include "services/fs/fs_writes.h"

#include <fcntl.h>
#include <unistd.h>

namespace folian {

// A moved-from ticket has a null writes_ and leaves the entry to its new holder.
FsWrites::Ticket::~Ticket() {
  if (!writes_) return;
  std::lock_guard lock(writes_->mutex_);
  writes_->entries_.erase(entry_);
  writes_->changed_.notify_all();
}

void FsWrites::Ticket::set_temporary(int folder, std::string name) {
  fsdisk::UniqueFd own(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  std::lock_guard lock(writes_->mutex_);
  entry_->folder = std::move(own);
  entry_->temporary = std::move(name);
}

FsWrites::Replaced FsWrites::Ticket::replace(const std::function<bool()>& replace) {
  // Under the lock, so that the exit either finds the rename done or keeps
  // it from happening.
  std::lock_guard lock(writes_->mutex_);
  if (entry_->abandoned) return Replaced::abandoned;
  if (!replace()) return Replaced::failed;
  // The rename used up this name; left set, finish would try to unlink it.
  entry_->temporary.clear();
  return Replaced::done;
}

void FsWrites::Ticket::drop_temporary() {
  std::lock_guard lock(writes_->mutex_);
  if (!entry_->abandoned && !entry_->temporary.empty() && entry_->folder)
    ::unlinkat(entry_->folder.get(), entry_->temporary.c_str(), 0);
  entry_->temporary.clear();
}

std::optional<FsWrites::Ticket> FsWrites::begin() {
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  return Ticket(this, entries_.emplace(entries_.end()));
}

bool FsWrites::finish(platform::Clock& clock, platform::Clock::duration bound) {
  std::unique_lock lock(mutex_);
  clock.wait_until(lock, changed_, clock.now() + bound, [this] { return entries_.empty(); });
  closed_ = true;
  bool all = entries_.empty();
  // Entries are marked, not erased, because their tickets still hold iterators to them.
  for (Entry& e : entries_) {
    e.abandoned = true;
    if (!e.temporary.empty() && e.folder) ::unlinkat(e.folder.get(), e.temporary.c_str(), 0);
    e.temporary.clear();
  }
  return all;
}

std::size_t FsWrites::running() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace folian
