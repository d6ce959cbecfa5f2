// A generous bound on a wait on the GLib main loop for events or work that
// should come, not a pause: it only ends a run in which they never come (a
// queue that stalls, a report that is never sent) with a failure instead of a
// hang. `fire` runs on the loop when the bound is reached; it usually quits
// the loop, and the test then checks fired().
#pragma once

#include <glib.h>

#include <functional>
#include <utility>

namespace folian_e2e {

class Watchdog {
 public:
  explicit Watchdog(std::function<void()> fire)
      : fire_(std::move(fire)), source_(g_timeout_add_seconds(60, &Watchdog::on_time, this)) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    if (!fired_) g_source_remove(source_);
  }
  bool fired() const { return fired_; }

 private:
  static gboolean on_time(gpointer self) {
    auto* w = static_cast<Watchdog*>(self);
    w->fired_ = true;
    w->fire_();
    return G_SOURCE_REMOVE;
  }

  std::function<void()> fire_;
  bool fired_ = false;
  guint source_;
};

}  // namespace folian_e2e
