// Update delivery: the one staged update between its download and its
// installation, the two host commands that drive it from the page, and the
// update check of the menu with its dialogs.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "framework/app.h"
#include "framework/invocation.h"
#include "main/setup.h"
#include "services/updater/updater.h"
#include "support/result.h"

namespace folian {

// At most one staged update: its record, whose archive lies at
// pending_update_path. The lock is held for a comparison, a swap or a take only.
struct PendingUpdate {
  std::mutex lock;
  std::optional<updater::AvailableUpdate> update;
};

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

// Takes the staged update out and installs its archive; success when nothing is staged.
Result<void> install_pending_update(App& app);

// The host commands "download_desktop_update" and "install_desktop_update_and_relaunch".
// Each runs on the task runtime and answers the call itself; false for other names.
bool dispatch_update_command(App& app, Invocation& call);

// The menu's check: announces, stages and reports in message dialogs. Started
// as a task of its own; returns nothing to anyone.
void update_check_task(App& app);

}  // namespace folian
