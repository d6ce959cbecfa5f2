// The staged update, the two host commands and the menu's update check, with
// the updater replaced by fakes and the headless platform's dialogs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "config/access/authority.h"
#include "framework/builder.h"
#include "main/host.h"
#include "main/services.h"
#include "main/update.h"
#include "platform/headless/headless.h"
#include "services/fs/fs_service.h"
#include "support/file_lock.h"
#include "tests/unit/host/test_root.h"

namespace folian {
namespace {

namespace fs = std::filesystem;

using host_testing::test_root;

updater::AvailableUpdate release(std::string version) {
  updater::AvailableUpdate u;
  u.current_version = "0.1.3816";
  u.version = std::move(version);
  u.download_url = "https://updates.example/" + u.version + ".tar.gz";
  return u;
}

// A file that cannot be opened reads as an empty string, so comparing with the expected text also
// proves the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class UpdateDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = test_root() / "cache" / "test.folian.update";
    fs::remove_all(test_root() / "cache");
    archive_ = cache_ / "pending-update.tar.gz";

    auto ops = std::make_shared<UpdaterOps>();
    ops->check = [this](App&) -> Result<std::optional<updater::AvailableUpdate>> {
      if (!check_error.empty()) return error(check_error);
      return check_answer;
    };
    ops->download = [this](const updater::AvailableUpdate& u) -> Result<Bytes> {
      ++downloads;
      if (!download_error.empty()) return error(download_error);
      std::string body = "archive of " + u.version;
      return Bytes(body.begin(), body.end());
    };
    ops->install = [this](App&, const updater::AvailableUpdate& u, std::span<const std::uint8_t> bytes) -> Result<void> {
      installed.emplace_back(u.version + ":" + std::string(bytes.begin(), bytes.end()));
      if (!install_error.empty()) return error(install_error);
      return success();
    };

    ApplicationContext c;
    c.config.product_name = "Folian";
    c.config.version = "0.1.3816";
    c.config.identifier = "test.folian.update";
    // The built-in permission tables, for the page's own file-service writes.
    auto authority = access::build_access_authority();
    ASSERT_TRUE(authority.ok()) << authority.error();
    c.access = std::make_shared<access::AccessAuthority>(std::move(authority).value());
    Builder b;
    auto fs_service = std::make_unique<FsService>();
    fs_ = fs_service.get();
    b.add_service(std::move(fs_service));
    b.manage(std::make_shared<PendingUpdate>());
    b.manage(ops);
    auto built = b.build(std::move(c), platform_);
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = std::move(built.value());
    // GLib reads the cache home once per process: another test of this binary
    // may have fixed it first.
    auto folders = app_->folders();
    ASSERT_TRUE(folders.ok());
    cache_ = folders->cache;
    fs::remove_all(cache_);
    archive_ = cache_ / "pending-update.tar.gz";
  }

  App& app() { return *app_; }
  // Copies the version out under the record's lock, because staging can also run on another
  // thread. No value means nothing is staged.
  std::optional<std::string> staged_version() {
    auto& p = app().state<PendingUpdate>();
    std::lock_guard lock(p.lock);
    if (!p.update) return std::nullopt;
    return p.update->version;
  }

  // Calls a host command and waits for its answer.
  CommandReply call(const std::string& command, Json body = Json::object()) {
    // The promise is shared with the reply callback, so it stays alive for as long as the callback
    // does, whichever thread answers.
    auto answer = std::make_shared<std::promise<CommandReply>>();
    auto future = answer->get_future();
    Invocation inv;
    inv.command = command;
    inv.key = command;
    inv.body = std::move(body);
    inv.reply = Responder([answer](CommandReply r) { answer->set_value(std::move(r)); });
    // True means only that the name is a host command; the result arrives later through the
    // promise.
    EXPECT_TRUE(dispatch_command(app(), inv));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }

  // Runs the menu's check on a worker while this thread plays the main loop.
  void run_menu_check() {
    // The task's end stops the loop; the loop runs again if the app quit it
    // before (the quit flag stays set until a loop has seen it).
    std::atomic<bool> done{false};
    std::thread task([&] {
      update_check_task(app());
      done = true;
      platform_.quit();
    });
    do platform_.run();
    while (!done);
    task.join();
    platform_.drain();
  }

  std::vector<std::string> dialogs() {
    std::vector<std::string> out;
    // The platform keeps every dialog shown so far, so the list covers all the checks a test has
    // run, in order.
    for (const auto& d : platform_.shown_message_dialogs()) {
      out.push_back(d.title + (d.level == platform::MessageLevel::error ? " [error] " : " [info] ") + d.message);
    }
    return out;
  }

  // What a script in the page can do: write a file into the app cache folder
  // through the file service, which the built-in tables allow.
  void page_writes_cache_file(const std::string& name, const std::string& data) {
    std::promise<CommandReply> done;
    auto future = done.get_future();
    Invocation inv;
    inv.command = "write_file";
    inv.key = "plugin:fs|write_file";
    inv.body = Bytes(data.begin(), data.end());
    inv.headers = {{"path", name}, {"options", R"({"baseDir":16})"}};
    inv.reply = Responder([&done](CommandReply r) { done.set_value(std::move(r)); });
    ASSERT_TRUE(fs_->handle(app(), inv));
    CommandReply r = future.get();
    ASSERT_EQ(r.kind, CommandReply::Kind::json) << r.json_text;
  }

  // What a script in the page can do too: make a folder (and its parents) in
  // the app cache folder.
  void page_makes_cache_folder(const std::string& name) {
    std::promise<CommandReply> done;
    auto future = done.get_future();
    Invocation inv;
    inv.command = "mkdir";
    inv.key = "plugin:fs|mkdir";
    inv.body = Json{{"path", name}, {"options", {{"baseDir", 16}, {"recursive", true}}}};
    inv.reply = Responder([&done](CommandReply r) { done.set_value(std::move(r)); });
    ASSERT_TRUE(fs_->handle(app(), inv));
    CommandReply r = future.get();
    ASSERT_EQ(r.kind, CommandReply::Kind::json) << r.json_text;
  }

  // A file outside the application's folders.
  struct TempOutside {
    fs::path folder = test_root() / "outside";
    fs::path file = folder / "precious.txt";
    TempOutside() {
      fs::create_directories(folder);
      std::ofstream(file) << "outside";
    }
    ~TempOutside() { fs::remove_all(folder); }
  };

  platform::HeadlessPlatform platform_;
  FsService* fs_ = nullptr;
  std::unique_ptr<App> app_;
  fs::path cache_, archive_;
  std::string check_error, download_error, install_error;
  std::optional<updater::AvailableUpdate> check_answer;
  int downloads = 0;
  std::vector<std::string> installed;
};

TEST_F(UpdateDeliveryTest, StagingCreatesTheFolderAndSkipsAVersionAlreadyStaged) {
  ASSERT_FALSE(fs::exists(cache_));
  ASSERT_TRUE(stage_update(app(), release("1.2.0")).ok());
  EXPECT_EQ(read(archive_), "archive of 1.2.0");
  EXPECT_EQ(staged_version(), "1.2.0");

  ASSERT_TRUE(stage_update(app(), release("1.2.0")).ok());
  // Still 1: the second call saw the same version in the record and returned success before
  // downloading.
  EXPECT_EQ(downloads, 1);

  // Another version rewrites the file, then replaces the record; a failed
  // download leaves both as they were.
  ASSERT_TRUE(stage_update(app(), release("1.3.0")).ok());
  EXPECT_EQ(read(archive_), "archive of 1.3.0");
  download_error = "Download request failed with status: 404 Not Found";
  auto failed = stage_update(app(), release("1.4.0"));
  ASSERT_FALSE(failed.ok());
  // The updater's message reaches the caller unchanged.
  EXPECT_EQ(failed.error(), download_error);
  EXPECT_EQ(staged_version(), "1.3.0");
  EXPECT_EQ(read(archive_), "archive of 1.3.0");
}

TEST_F(UpdateDeliveryTest, FailedWriteKeepsTheEarlierArchiveAndRecord) {
  ASSERT_TRUE(stage_update(app(), release("1.2.0")).ok());
  // A file-size limit below the archive's size: the write of the temporary
  // fails half-way, as on a full disk.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto saved_signal = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = stage_update(app(), release("1.3.0"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, saved_signal);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "File too large (os error 27)");
  EXPECT_EQ(staged_version(), "1.2.0");
  EXPECT_EQ(read(archive_), "archive of 1.2.0");
  // and the half-written temporary is gone
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(cache_)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"pending-update.tar.gz", kStagingLock}));
}

// The page may write the cache folder, and the staging paths with it. What it
// puts there is never written through, never waited on and never in the way.
TEST_F(UpdateDeliveryTest, WhatThePagePutsAtTheStagingPathsHarmsNothing) {
  TempOutside outside;
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"a link to a file elsewhere at the temporary's old name",
       [&] { fs::create_symlink(outside.file, cache_ / "pending-update.tar.gz.partial"); }},
      {"a FIFO at the temporary's old name",
       [&] { ASSERT_EQ(::mkfifo((cache_ / "pending-update.tar.gz.partial").c_str(), 0600), 0); }},
      {"a link to a file elsewhere at the archive's path", [&] { fs::create_symlink(outside.file, archive_); }},
      {"a FIFO at the archive's path", [&] { ASSERT_EQ(::mkfifo(archive_.c_str(), 0600), 0); }},
      {"a folder made by the page's file service at the archive's path",
       [&] { page_makes_cache_folder("pending-update.tar.gz/inside"); }},
  };
  int version = 0;
  for (const Case& c : cases) {
    fs::remove_all(cache_);
    fs::create_directories(cache_);
    c.plant();
    std::string v = "1." + std::to_string(++version) + ".0";
    auto staged = stage_update(app(), release(v));
    ASSERT_TRUE(staged.ok()) << c.name << ": " << staged.error();
    EXPECT_EQ(read(archive_), "archive of " + v) << c.name;
    EXPECT_FALSE(fs::is_symlink(archive_)) << c.name;
    EXPECT_EQ(read(outside.file), "outside") << c.name;
    ASSERT_TRUE(install_pending_update(app()).ok()) << c.name;
    EXPECT_EQ(installed.back(), v + ":archive of " + v) << c.name;
  }
}

// The first staging takes its share of the staging lock and keeps it: another
// instance's start-up cannot take it alone while this one lives.
TEST_F(UpdateDeliveryTest, AStagingInstanceHoldsTheStagingLock) {
  auto other = [&] {
    auto lock = FileLock::open((cache_ / kStagingLock).string());
    return lock.ok() && lock.value().try_lock(FileLock::Mode::exclusive);
  };
  fs::create_directories(cache_);
  EXPECT_TRUE(other());
  ASSERT_TRUE(stage_update(app(), release("1.2.0")).ok());
  EXPECT_FALSE(other());
  ASSERT_TRUE(install_pending_update(app()).ok());
  EXPECT_FALSE(other());
}

TEST_F(UpdateDeliveryTest, InstallTakesTheRecordAndTheFile) {
  // Nothing staged: success, and a file lying there is left alone.
  fs::create_directories(cache_);
  std::ofstream(archive_) << "stray";
  // The record decides whether there is anything to install, not the presence of a file.
  ASSERT_TRUE(install_pending_update(app()).ok());
  EXPECT_TRUE(installed.empty());
  EXPECT_TRUE(fs::exists(archive_));

  ASSERT_TRUE(stage_update(app(), release("1.2.0")).ok());
  ASSERT_TRUE(install_pending_update(app()).ok());
  // The bytes handed to the installer are the ones read back from the archive, here staged over
  // the stray file.
  EXPECT_EQ(installed, std::vector<std::string>{"1.2.0:archive of 1.2.0"});
  EXPECT_FALSE(fs::exists(archive_));
  EXPECT_EQ(staged_version(), std::nullopt);
}

TEST_F(UpdateDeliveryTest, InstallFailuresLeaveNothingStaged) {
  ASSERT_TRUE(stage_update(app(), release("1.2.0")).ok());
  fs::remove(archive_);
  auto missing = install_pending_update(app());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // The failed attempt had already taken the record, so this call finds nothing staged and
  // succeeds.
  EXPECT_TRUE(install_pending_update(app()).ok());

  ASSERT_TRUE(stage_update(app(), release("1.3.0")).ok());
  install_error = "failed to unpack";
  auto failed = install_pending_update(app());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "failed to unpack");
  // File and record are used up even when the installer refuses, so the same archive is not tried
  // again.
  EXPECT_FALSE(fs::exists(archive_));
  EXPECT_EQ(staged_version(), std::nullopt);
}

TEST_F(UpdateDeliveryTest, DownloadCommandStagesTheRecordOfTheCallingWebView) {
  // call() names no web view, and the id is looked up in the resources of "main", so the record
  // has to be added there.
  auto rid = app().webview_resources("main").add(std::make_shared<updater::AvailableUpdate>(release("2.0.0")));
  auto ok = call("download_desktop_update", {{"rid", rid}});
  EXPECT_EQ(ok.kind, CommandReply::Kind::json);
  EXPECT_EQ(ok.json_text, "null");
  EXPECT_EQ(staged_version(), "2.0.0");
  // The entry stays the page's.
  EXPECT_NE(app().webview_resources("main").get<updater::AvailableUpdate>(rid), nullptr);

  struct Case {
    Json body;
    std::string text;
  };
  // A valid id that holds another type gets the same message as an id that does not exist.
  auto other = app().webview_resources("main").add(std::make_shared<std::string>("not an update"));
  const Case cases[] = {
      {{{"rid", 999}}, "The resource id 999 is invalid."},
      {{{"rid", other}}, "The resource id " + std::to_string(other) + " is invalid."},
      {Json::object(), "invalid args `rid` for command `download_desktop_update`: command download_desktop_update "
                       "missing required key rid"},
  };
  for (const auto& c : cases) {
    auto r = call("download_desktop_update", c.body);
    EXPECT_EQ(r.kind, CommandReply::Kind::failure) << c.body.dump();
    // dump() adds the quotes and escapes, as error texts travel as JSON strings.
    EXPECT_EQ(r.json_text, Json(c.text).dump()) << c.body.dump();
  }
}

TEST_F(UpdateDeliveryTest, InstallCommandRestartsOnlyOnSuccess) {
  ASSERT_TRUE(stage_update(app(), release("1.2.0")).ok());
  install_error = "install refused";
  auto refused = call("install_desktop_update_and_relaunch");
  EXPECT_EQ(refused.json_text, Json("install refused").dump());
  EXPECT_FALSE(app().restart_requested());

  // Nothing is staged any more: the second call succeeds and restarts unchanged.
  auto ok = call("install_desktop_update_and_relaunch");
  EXPECT_EQ(ok.json_text, "null");
  EXPECT_TRUE(app().restart_requested());
  // The one entry is the refused attempt; the second call never reached the installer.
  EXPECT_EQ(installed.size(), 1u);
}

TEST_F(UpdateDeliveryTest, OtherBareNamesAreNotHandled) {
  Invocation inv;
  inv.command = "greet";
  EXPECT_FALSE(dispatch_command(app(), inv));
  // An unrecognised name is turned down through the return value alone, with no reply made.
  EXPECT_TRUE(inv.reply.valid() == false);
}

TEST_F(UpdateDeliveryTest, MenuCheckDialogs) {
  // Four checks give six dialogs: one for the failed check, one for no update, two for the release
  // that downloads and two for the one that does not. The updater's own error texts do not appear
  // in them.
  check_error = "network down";
  run_menu_check();
  check_error.clear();
  run_menu_check();  // no newer release
  check_answer = release("1.2.0");
  run_menu_check();
  download_error = "InvalidSignature";
  check_answer = release("1.3.0");
  run_menu_check();
  EXPECT_EQ(dialogs(), (std::vector<std::string>{
                           "Update [error] Error encountered while checking for updates. Please try again later.",
                           "Update [info] There are currently no updates available.",
                           "Update Available [info] New update available: 1.2.0. Feel free to use the app while it "
                           "downloads in the background. We'll notify you when the download is complete.",
                           "Download Complete [info] Update has been downloaded and will be applied the next time you "
                           "start the app.",
                           "Update Available [info] New update available: 1.3.0. Feel free to use the app while it "
                           "downloads in the background. We'll notify you when the download is complete.",
                           "Update [error] The update failed to download. Please try again later.",
                       }));
  // The failed download of 1.3.0 leaves the earlier release staged.
  EXPECT_EQ(staged_version(), "1.2.0");
}

TEST_F(UpdateDeliveryTest, ExitEventInstallsTheStagedUpdate) {
  ASSERT_TRUE(stage_update(app(), release("1.2.0")).ok());
  handle_run_event(app(), RunEvent{RunEventKind::ready});
  EXPECT_TRUE(installed.empty());
  handle_run_event(app(), RunEvent{RunEventKind::exit});
  // Checked straight after the call, so the exit handler must finish installing before it returns.
  EXPECT_EQ(installed.size(), 1u);
  EXPECT_FALSE(fs::exists(archive_));
}

TEST_F(UpdateDeliveryTest, AnArchiveChangedAfterItsCheckIsNeverInstalled) {
  // At exit, and through the install command: nothing installed, the file gone,
  // one line on standard error. The page's bytes keep the verified size, so
  // only the digest of what is read tells them from the verified ones.
  for (bool at_exit : {false, true}) {  // the exit last: no installation starts after it
    ASSERT_TRUE(stage_update(app(), release(at_exit ? "1.2.0" : "1.3.0")).ok());
    std::string tampered = read(archive_);
    ASSERT_FALSE(tampered.empty());
    tampered[tampered.size() / 2] ^= 0x01;
    page_writes_cache_file("pending-update.tar.gz", tampered);
    ASSERT_EQ(read(archive_), tampered);
    ::testing::internal::CaptureStderr();
    if (at_exit) {
      handle_run_event(app(), RunEvent{RunEventKind::exit});
    } else {
      auto refused = call("install_desktop_update_and_relaunch");
      EXPECT_EQ(refused.kind, CommandReply::Kind::failure);
      EXPECT_EQ(refused.json_text, Json(kStagedArchiveChanged).dump());
      EXPECT_FALSE(app().restart_requested());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "failed to install pending update: the staged update archive changed after it was verified\n");
    EXPECT_TRUE(installed.empty());
    EXPECT_FALSE(fs::exists(archive_));
    EXPECT_EQ(staged_version(), std::nullopt);
  }
}

TEST_F(UpdateDeliveryTest, AStagedFileOfAnotherSizeOrKindIsRefusedBeforeItIsRead) {
  // What the page can leave at the path once an update is staged. The file
  // grown sparse to a terabyte would be allocated whole if it were read.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"grown sparse to 1 TiB", [](const fs::path& p) { fs::resize_file(p, std::uintmax_t{1} << 40); }},
      {"one byte longer", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "x"; }},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 3); }},
      // The verified bytes themselves, behind a link: a link can lead to anything.
      {"a link", [](const fs::path& p) {
         fs::rename(p, p.string() + ".copy");
         fs::create_symlink(p.string() + ".copy", p);
       }},
      {"a FIFO", [](const fs::path& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(stage_update(app(), release("1.2.0")).ok()) << c.name;
    c.change(archive_);
    ::testing::internal::CaptureStderr();
    auto answer = std::make_shared<std::promise<CommandReply>>();
    auto answered = answer->get_future();
    Invocation inv;
    inv.command = "install_desktop_update_and_relaunch";
    inv.reply = Responder([answer](CommandReply r) { answer->set_value(std::move(r)); });
    ASSERT_TRUE(dispatch_command(app(), inv));
    if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": no answer";
      // An open blocked on the FIFO returns once a writer comes.
      int fd = ::open(archive_.c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    CommandReply r = answered.get();
    EXPECT_EQ(r.json_text, Json(kStagedArchiveChanged).dump()) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("failed to install pending update: ") + kStagedArchiveChanged + "\n")
        << c.name;
    EXPECT_TRUE(installed.empty()) << c.name;
    EXPECT_FALSE(app().restart_requested()) << c.name;
    fs::remove(archive_.string() + ".copy");
  }
  // The exit's own installation: it returns, with its line on standard error.
  ASSERT_TRUE(stage_update(app(), release("1.3.0")).ok());
  fs::resize_file(archive_, std::uintmax_t{1} << 40);
  ::testing::internal::CaptureStderr();
  handle_run_event(app(), RunEvent{RunEventKind::exit});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("failed to install pending update: ") + kStagedArchiveChanged + "\n");
  EXPECT_TRUE(installed.empty());
  EXPECT_FALSE(fs::exists(archive_));
}

TEST_F(UpdateDeliveryTest, AnInstallationThatThrowsNeitherHoldsNorEndsTheExit) {
  app().state<UpdaterOps>().install = [](App&, const updater::AvailableUpdate&,
                                         std::span<const std::uint8_t>) -> Result<void> { throw std::bad_alloc(); };
  // Through the command: the call is answered, and the exit no longer waits.
  ASSERT_TRUE(stage_update(app(), release("1.2.0")).ok());
  ::testing::internal::CaptureStderr();
  auto thrown = call("install_desktop_update_and_relaunch");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(thrown.kind, CommandReply::Kind::failure);
  EXPECT_FALSE(app().restart_requested());
  {
    auto& pending = app().state<PendingUpdate>();
    std::lock_guard lock(pending.lock);
    EXPECT_FALSE(pending.installing);
  }
  // At exit: the failure is reported like any other, and the exit goes on.
  ASSERT_TRUE(stage_update(app(), release("1.3.0")).ok());
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(handle_run_event(app(), RunEvent{RunEventKind::exit}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "failed to install pending update: std::bad_alloc\n");
}

TEST_F(UpdateDeliveryTest, TheExitWaitsForAnInstallationAndThenStartsNone) {
  ASSERT_TRUE(stage_update(app(), release("1.2.0")).ok());
  auto& pending = app().state<PendingUpdate>();
  std::atomic<bool> exit_returned{false};
  std::atomic<bool> step_ran_on_main{false};
  bool exit_returned_when_done = true;
  std::promise<void> started;
  // The install command's installation runs until the exit has begun, then
  // hands a step to the main thread, which the exit itself holds.
  app().state<UpdaterOps>().install = [&](App& a, const updater::AvailableUpdate&,
                                          std::span<const std::uint8_t>) -> Result<void> {
    started.set_value();
    {
      std::unique_lock lock(pending.lock);
      pending.changed.wait(lock, [&] { return pending.exiting; });
    }
    auto step = run_install_step_on_main(a, [&]() -> Result<void> {
      step_ran_on_main = platform_.on_main_thread();
      return success();
    });
    exit_returned_when_done = exit_returned;
    installed.push_back("1.2.0");
    return step;
  };
  auto answer = std::make_shared<std::promise<CommandReply>>();
  auto answered = answer->get_future();
  Invocation inv;
  inv.command = "install_desktop_update_and_relaunch";
  inv.reply = Responder([answer](CommandReply r) { answer->set_value(std::move(r)); });
  ASSERT_TRUE(dispatch_command(app(), inv));
  started.get_future().wait();

  // This thread is the main thread: it runs the exit here.
  handle_run_event(app(), RunEvent{RunEventKind::exit});
  exit_returned = true;
  // Asked for before the exit stopped waiting, so this exit relaunches.
  EXPECT_TRUE(app().restart_requested());
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(answered.get().json_text, "null");
  EXPECT_FALSE(exit_returned_when_done);
  EXPECT_TRUE(step_ran_on_main);
  EXPECT_EQ(installed.size(), 1u);

  // Once the exit began, the command installs nothing.
  ASSERT_TRUE(stage_update(app(), release("1.3.0")).ok());
  auto late = call("install_desktop_update_and_relaunch");
  EXPECT_EQ(late.json_text, Json(kExitInProgress).dump());
  EXPECT_EQ(installed.size(), 1u);
}

}  // namespace
}  // namespace folian
