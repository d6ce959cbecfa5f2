#include "main/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <memory>
#include <utility>

#include "framework/args.h"
#include "framework/fatal.h"
#include "platform/platform.h"
#include "services/updater/updater_service.h"
#include "support/file_write.h"

namespace folian {
namespace {

// Creates the folder and its missing parents (0777 less the mask).
Result<void> make_folders(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return os_error(ec.value());
  return success();
}

// Through a fresh temporary sibling and a rename, so that a failed write (a
// full disk) leaves the archive of an earlier staging intact, and nothing
// planted at a temporary name is written through or waited on. The page may
// write the cache folder: a folder it made at the archive's path would refuse
// the rename for ever, so it goes first (a link or a FIFO there is replaced by
// the rename itself, never followed).
Result<void> write_file_whole(const std::string& path, const Bytes& bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return os_error(ec.value());
  }
  return write_file_atomically(path, path + ".partial-",
                               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Takes this instance's share of the staging lock once; it is kept until the
// process ends.
Result<void> hold_staging_lock(PendingUpdate& pending, const std::string& folder) {
  std::lock_guard guard(pending.staging_lock_mutex);
  if (pending.staging_lock.valid()) return success();
  FOLIAN_TRY(FileLock lock, FileLock::open(folder + "/" + kStagingLock));
  // Waits only for another instance's start-up clearing the staging paths.
  FOLIAN_TRY_VOID(lock.lock(FileLock::Mode::shared));
  pending.staging_lock = std::move(lock);
  return success();
}

// Reads the staged archive while it still has the verified size. The page can
// put anything at its path: a link, a FIFO (whose open would block), a file
// grown sparse to any size. Nothing is allocated before the size matches, and a
// match asks for no more than the verified bytes took before.
Result<Bytes> read_staged_archive(const std::string& path, std::uint64_t verified_size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return error(kStagedArchiveChanged);
    return os_error(err);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (static_cast<std::uint64_t>(st.st_size) != verified_size) return error(kStagedArchiveChanged);
  Bytes out(static_cast<std::size_t>(verified_size));
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return error(kStagedArchiveChanged);  // cut short since the fstat
    done += static_cast<std::size_t>(n);
  }
  return out;
}

// ---- dialogs of the menu check ---------------------------------------------

platform::MessageDialog message(std::string title, platform::MessageLevel level, std::string text) {
  platform::MessageDialog dialog;
  dialog.title = std::move(title);
  dialog.message = std::move(text);
  dialog.level = level;
  dialog.buttons = platform::MessageButtons::ok;
  return dialog;
}

// Presents the dialog from the main thread and waits until it is dismissed.
void show_blocking(App& app, const platform::MessageDialog& dialog) {
  // The promise cannot be copied, so both closures share it through the pointer. Do not call this
  // on the main thread: the wait would block the thread that has to show the dialog.
  auto dismissed = std::make_shared<std::promise<void>>();
  auto done = dismissed->get_future();
  app.run_on_main([&app, dialog, dismissed] {
    app.platform().show_message_dialog(dialog, [dismissed](bool) { dismissed->set_value(); });
  });
  done.wait();
}

// The dialog is captured by value, since the caller goes on and its own object may be gone before
// the main thread runs the closure.
void show_without_waiting(App& app, const platform::MessageDialog& dialog) {
  app.run_on_main([&app, dialog] { app.platform().show_message_dialog(dialog, [](bool) {}); });
}

}  // namespace

UpdaterOps updater_ops() {
  UpdaterOps ops;
  ops.check = [](App& app) -> Result<std::optional<updater::AvailableUpdate>> {
    FOLIAN_TRY(updater::Updater built, updater::build_updater(app));
    return built.check();
  };
  ops.download = [](const updater::AvailableUpdate& update) { return updater::download_update(update); };
  ops.install = [](App& app, const updater::AvailableUpdate& update, std::span<const std::uint8_t> bytes) {
    return updater::install_update(app, update, bytes, [&app](const std::function<Result<void>()>& step) {
      return run_install_step_on_main(app, step);
    });
  };
  return ops;
}

Result<void> stage_update(App& app, updater::AvailableUpdate update) {
  auto& pending = app.state<PendingUpdate>();
  {
    std::lock_guard lock(pending.lock);
    if (pending.update && pending.update->version == update.version) return success();
  }
  const auto& ops = app.state<UpdaterOps>();
  FOLIAN_TRY(Bytes bytes, ops.download(update));
  FOLIAN_TRY(std::string path, pending_update_path(app));
  std::string folder = std::filesystem::path(path).parent_path().string();
  FOLIAN_TRY_VOID(make_folders(folder));
  FOLIAN_TRY_VOID(hold_staging_lock(pending, folder));
  updater::Sha256 verified = updater::sha256(bytes);
  std::uint64_t verified_size = bytes.size();
  Result<void> written = write_file_whole(path, bytes);
  Bytes().swap(bytes);
  FOLIAN_TRY_VOID(written);
  std::optional<updater::AvailableUpdate> replaced;
  {
    std::lock_guard lock(pending.lock);
    replaced = std::exchange(pending.update, std::move(update));
    pending.sha256 = verified;
    pending.size = verified_size;
  }
  return success();
}

Result<void> install_pending_update(App& app) {
  std::optional<updater::AvailableUpdate> update;
  updater::Sha256 verified{};
  std::uint64_t verified_size = 0;
  {
    auto& pending = app.state<PendingUpdate>();
    std::lock_guard lock(pending.lock);
    update = std::exchange(pending.update, std::nullopt);
    verified = pending.sha256;
    verified_size = pending.size;
  }
  if (!update) return success();
  FOLIAN_TRY(std::string path, pending_update_path(app));
  Result<Bytes> bytes = read_staged_archive(path, verified_size);
  (void)::unlink(path.c_str());
  FOLIAN_TRY(Bytes archive, std::move(bytes));
  // Anything that may write the cache folder, the page among them, could have
  // put other bytes there since the signature check.
  if (updater::sha256(archive) != verified) return error(kStagedArchiveChanged);
  return app.state<UpdaterOps>().install(app, *update, archive);
}

namespace {

// The install command's installation, unless the exit began; the exit waits
// for it to end. On success the restart is asked for before the wait ends, so
// that an exit already waiting relaunches too.
Result<void> install_from_command(App& app) {
  auto& pending = app.state<PendingUpdate>();
  {
    std::lock_guard lock(pending.lock);
    if (pending.exiting) return error(kExitInProgress);
    pending.installing = true;
  }
  // Every way out ends the wait, an exception too: otherwise the exit waits for ever.
  struct Ended {
    PendingUpdate& pending;
    ~Ended() {
      {
        std::lock_guard lock(pending.lock);
        pending.installing = false;
      }
      pending.changed.notify_all();
    }
  } ended{pending};
  Result<void> installed = install_pending_update(app);
  if (installed.ok()) app.request_restart();
  return installed;
}

void run_main_steps(PendingUpdate& pending, std::unique_lock<std::mutex>& lock) {
  while (!pending.main_steps.empty()) {
    std::function<void()> step = std::move(pending.main_steps.front());
    pending.main_steps.pop_front();
    lock.unlock();
    step();
    lock.lock();
  }
}

}  // namespace

Result<void> run_install_step_on_main(App& app, const std::function<Result<void>()>& step) {
  auto& pending = app.state<PendingUpdate>();
  return updater::run_step_on_main(app, step, [&app, &pending](std::function<void()> work) {
    {
      std::lock_guard lock(pending.lock);
      pending.main_steps.push_back(std::move(work));
    }
    pending.changed.notify_all();
    // Whichever comes first runs it: the loop, or the exit waiting for this
    // installation.
    app.run_on_main([&pending] {
      std::unique_lock lock(pending.lock);
      run_main_steps(pending, lock);
    });
  });
}

void install_pending_update_at_exit(App& app) {
  auto& pending = app.state<PendingUpdate>();
  {
    std::unique_lock lock(pending.lock);
    pending.exiting = true;
    pending.changed.notify_all();
    for (;;) {
      run_main_steps(pending, lock);
      if (!pending.installing) break;
      pending.changed.wait(lock);
    }
  }
  // Nothing may leave the exit: an exception here would end the host by abort.
  std::string failure;
  try {
    auto installed = install_pending_update(app);
    if (!installed.ok()) failure = installed.error();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) write_stderr_line("failed to install pending update: " + failure);
}

bool dispatch_update_command(App& app, Invocation& call) {
  if (call.command == "download_desktop_update") {
    auto rid = args::get<std::uint32_t>(call, "rid");
    if (!rid.ok()) {
      call.reply.fail(rid.error());
      return true;
    }
    app.runtime().spawn_blocking([&app, id = rid.value(), label = call.webview_label,
                                  reply = std::make_shared<Responder>(std::move(call.reply))] {
      // A deep copy of the record: the entry stays the page's to use and release.
      auto entry = app.webview_resources(label).get<updater::AvailableUpdate>(id);
      if (!entry) return reply->fail("The resource id " + std::to_string(id) + " is invalid.");
      updater::AvailableUpdate copy = *entry;
      entry.reset();
      reply->from(stage_update(app, std::move(copy)));
    });
    return true;
  }
  if (call.command == "install_desktop_update_and_relaunch") {
    app.runtime().spawn_blocking([&app, reply = std::make_shared<Responder>(std::move(call.reply))] {
      auto installed = install_from_command(app);
      if (!installed.ok()) {
        if (installed.error() == kStagedArchiveChanged)
          write_stderr_line("failed to install pending update: " + installed.error());
        return reply->fail(installed.error());
      }
      app.exit(0);
      reply->ok(nullptr);
    });
    return true;
  }
  return false;
}

void update_check_task(App& app) {
  using platform::MessageLevel;
  auto found = app.state<UpdaterOps>().check(app);
  if (!found.ok()) {
    return show_blocking(app, message("Update", MessageLevel::error,
                                      "Error encountered while checking for updates. Please try again later."));
  }
  if (!found.value()) {
    return show_blocking(app, message("Update", MessageLevel::info, "There are currently no updates available."));
  }
  updater::AvailableUpdate update = std::move(*found.value());
  show_without_waiting(app, message("Update Available", MessageLevel::info,
                                    "New update available: " + update.version +
                                        ". Feel free to use the app while it downloads in the background. We'll "
                                        "notify you when the download is complete."));
  auto complete = message("Download Complete", MessageLevel::info,
                          "Update has been downloaded and will be applied the next time you start the app.");
  // Success also covers a version that was staged before, so the same closing dialog appears then.
  if (stage_update(app, std::move(update)).ok()) return show_blocking(app, complete);
  show_blocking(app, message("Update", MessageLevel::error, "The update failed to download. Please try again later."));
}

}  // namespace folian
