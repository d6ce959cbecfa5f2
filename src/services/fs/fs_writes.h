// The file writes under way, so that the exit lets them finish. A write
// fills a temporary file beside the one it replaces and renames it over that
// one when it is whole; the exit waits for the writes with a bound, and takes
// the temporaries of those still running then away, so that a write cut by
// the end of the process leaves the old file as it was (and no litter).
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "services/fs/fs_disk.h"

namespace folian {

class FsWrites {
  struct Entry {
    fsdisk::UniqueFd folder;  // where the temporary lies
    std::string temporary;    // empty: none (yet)
    bool abandoned = false;   // the exit gave up on it; it must not replace anything
  };

 public:
  enum class Replaced { done, failed, abandoned };

  // Held by one write while it runs; letting go of it ends the write.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : writes_(std::exchange(other.writes_, nullptr)), entry_(other.entry_) {}
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket();

    // The temporary the write fills: `name` in the folder `folder` (the
    // ticket keeps a descriptor of its own).
    void set_temporary(int folder, std::string name);
    // Runs `replace` (the rename over the old file; false when it failed),
    // unless the exit has given up on this write.
    Replaced replace(const std::function<bool()>& replace);
    // Removes the temporary (a failed write), if the exit has not already.
    void drop_temporary();

   private:
    friend class FsWrites;
    Ticket(FsWrites* writes, std::list<Entry>::iterator entry) : writes_(writes), entry_(entry) {}
    FsWrites* writes_;
    std::list<Entry>::iterator entry_;
  };

  // A ticket for a write about to start; nothing once the exit has stopped
  // waiting, since a write started then could only be cut.
  std::optional<Ticket> begin();

  // Waits until no write is under way or `bound` has gone by on `clock`.
  // The writes still under way then lose their temporaries and will replace
  // nothing, and no new write starts. True when every write had finished.
  bool finish(platform::Clock& clock, platform::Clock::duration bound);

  // How many writes are under way.
  std::size_t running() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Entry> entries_;
  bool closed_ = false;
};

}  // namespace folian
