// Update delivery: the one staged update between its download and its
// installation, the two host commands that drive it from the page, and the
// update check of the menu with its dialogs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "framework/app.h"
#include "framework/invocation.h"
#include "main/setup.h"
#include "services/updater/digest.h"
#include "services/updater/updater.h"
#include "support/file_lock.h"
#include "support/result.h"

namespace folian {

// At most one staged update: its record, whose archive lies at
// pending_update_path, and the size and SHA-256 of the bytes that passed the
// signature check. The file lies in a folder that the page may write, so it is
// installed only while it still holds those bytes; the size is checked before
// anything is read, so that a file grown to any size is never loaded.
//
// It also keeps installations and the exit apart: the exit waits for the
// install command's installation to end, and no installation starts once the
// exit began. The lock is held for a comparison, a swap, a take or a flag only.
struct PendingUpdate {
  std::mutex lock;
  std::optional<updater::AvailableUpdate> update;
  updater::Sha256 sha256{};
  std::uint64_t size = 0;

  std::condition_variable changed;  // installing ended, or a main-thread step waits
  bool installing = false;          // the install command's installation runs
  bool exiting = false;             // the exit began
  // Steps that an installation hands to the main thread; the exit, which holds
  // the main thread while it waits, runs them too.
  std::deque<std::function<void()>> main_steps;

  // The staging lock (kStagingLock beside the archive), held shared from this
  // instance's first staging until the process ends: start-up of another
  // instance, which removes the staging paths only while it can hold the lock
  // alone, leaves the archive of a live instance to that instance (a second
  // launch during this one's exit-time installation, once the single-instance
  // socket is gone).
  std::mutex staging_lock_mutex;
  FileLock staging_lock;
};

// Beside the staged archive: its temporary files (the archive's name,
// ".partial-" and a random suffix) and the staging lock.
inline constexpr const char* kStagingLock = "pending-update.lock";

// The text of a staged archive that no longer holds the verified bytes.
inline constexpr const char* kStagedArchiveChanged = "the staged update archive changed after it was verified";
// The text of an installation asked for after the exit began.
inline constexpr const char* kExitInProgress = "the application is exiting";

// What update delivery asks of the updater. The host fills it from the updater
// service; tests put fakes in its place.
struct UpdaterOps {
  // Builds an updater from the settings read at start-up and runs one check.
  std::function<Result<std::optional<updater::AvailableUpdate>>(App&)> check;
  // Downloads and verifies the record's archive; the bytes only when they verify.
  std::function<Result<Bytes>(const updater::AvailableUpdate&)> download;
  // Installs verified archive bytes over the installed application.
  std::function<Result<void>(App&, const updater::AvailableUpdate&, std::span<const std::uint8_t>)> install;
};

// The real operations, over the updater service registered with the app.
UpdaterOps updater_ops();

// Downloads, writes and records the update unless its version is staged already.
// Runs on a worker thread.
Result<void> stage_update(App& app, updater::AvailableUpdate update);

// Takes the staged update out and installs its archive when the file still
// holds the verified bytes; success when nothing is staged.
Result<void> install_pending_update(App& app);

// The exit's part: no installation starts from now on, and one in progress is
// waited for (its main-thread steps run here meanwhile). Then the exit-time
// installation runs; its failure goes to standard error.
void install_pending_update_at_exit(App& app);

// Runs an installation's step on the main thread and waits for its outcome; in
// place when called there.
Result<void> run_install_step_on_main(App& app, const std::function<Result<void>()>& step);

// The host commands "download_desktop_update" and "install_desktop_update_and_relaunch".
// Each runs on the task runtime and answers the call itself; false for other names.
bool dispatch_update_command(App& app, Invocation& call);

// The menu's check: announces, stages and reports in message dialogs. Started
// as a task of its own; returns nothing to anyone.
void update_check_task(App& app);

}  // namespace folian
