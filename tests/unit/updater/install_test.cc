// Installation of an archive over the bundle, with the file system made to fail
// where a real one would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "bundle.h"
#include "faults.h"
#include "services/updater/install.h"

namespace {

namespace fs = std::filesystem;
using folian::Result;
using folian::updater::FileOps;
using folian::updater::install_update_archive;
using folian::updater::InstallEnvironment;
using namespace updater_test;

// Lists a folder's names.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// What a command line prints on standard output.
std::string read_command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::size_t temp_folders_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (starts_with(name, folian::updater::kCurrentAppFolderPrefix) ||
        starts_with(name, folian::updater::kUpdatedAppFolderPrefix)) {
      ++n;
    }
  }
  return n;
}

std::vector<TarEntry> new_bundle() {
  return {
      {"Folian/", TarEntry::dir, "", "", 0755},
      {"Folian/.folian-bundle", TarEntry::file, ""},
      {"Folian/folian-host", TarEntry::file, "new executable", "", 04755, 1600000000},
      {"Folian/share/", TarEntry::dir, "", "", 0750, 1500000000},
      {"Folian/share/new.txt", TarEntry::file, "new data", "", 0640},
      {"Folian/lib/libx.so.1", TarEntry::file, "library"},
      {"Folian/lib/libx.so", TarEntry::symlink, "", "libx.so.1"},
      {"Folian/bin/host-link", TarEntry::hardlink, "", "Folian/folian-host"},
  };
}

void expect_old_bundle(const Bundle& b) {
  EXPECT_EQ(read_file(b.app / "folian-host"), "old executable");
  EXPECT_EQ(read_file(b.app / "share" / "old.txt"), "old data");
  EXPECT_FALSE(fs::exists(b.app / "share" / "new.txt"));
}

void expect_new_bundle(const Bundle& b) {
  EXPECT_EQ(read_file(b.app / "folian-host"), "new executable");
  EXPECT_EQ(read_file(b.app / "share" / "new.txt"), "new data");
  EXPECT_FALSE(fs::exists(b.app / "share" / "old.txt"));
}

TEST(UpdateInstall, PutsTheNewBundleInPlaceAndLeavesNoTemporaryFolder) {
  Bundle b;
  std::string archive = make_tar_gz(new_bundle());
  ASSERT_TRUE(install_update_archive(b.app, as_bytes(archive)).ok());
  expect_new_bundle(b);
  EXPECT_EQ(names(b.root.path()), (std::set<std::string>{"folian"}));

  struct stat st;
  ASSERT_EQ(::stat((b.app / "folian-host").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // setuid dropped
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  ASSERT_EQ(::stat((b.app / "share").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  ASSERT_EQ(::stat((b.app / "share" / "new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(fs::is_symlink(b.app / "lib" / "libx.so"));
  EXPECT_EQ(fs::read_symlink(b.app / "lib" / "libx.so"), "libx.so.1");
  EXPECT_TRUE(fs::equivalent(b.app / "bin" / "host-link", b.app / "folian-host"));
  ASSERT_EQ(::stat(b.app.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(UpdateInstall, KeepsEveryEntryInsideItsFolder) {
  Bundle b;
  TempDir outside;
  std::string out = outside.path().string();
  std::string archive = make_tar_gz({
      {"Folian/ok.txt", TarEntry::file, "ok"},
      {"Folian/../escaped.txt", TarEntry::file, "x"},
      {"Folian/a/../../escaped2.txt", TarEntry::file, "x"},
      {"/Folian/abs.txt", TarEntry::file, "abs"},  // the root is the dropped component
      {"Folian", TarEntry::dir},                    // nothing left to name
      {"Folian/out", TarEntry::symlink, "", out},
      {"Folian/out/through-link.txt", TarEntry::file, "x"},
      {"Folian/out", TarEntry::file, "replaces the link itself"},
      {"Folian/dir-link", TarEntry::symlink, "", out},
      {"Folian/dir-link/sub/deep.txt", TarEntry::file, "x"},
      {"Folian/hard-out", TarEntry::hardlink, "", "Folian/../../etc/hostname"},
      {"Folian/hard-through", TarEntry::hardlink, "", "Folian/dir-link/file"},
      {"Folian/fifo", TarEntry::fifo},
      {"Folian/null", TarEntry::chardev},
      {"./Folian/deeper.txt", TarEntry::file, "one folder too deep"},
  });
  write_file(outside.path() / "file", "outside file");
  auto r = install_update_archive(b.app, as_bytes(archive));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(b.app / "ok.txt"), "ok");
  EXPECT_EQ(read_file(b.app / "Folian" / "abs.txt"), "abs");
  EXPECT_EQ(read_file(b.app / "out"), "replaces the link itself");
  EXPECT_FALSE(fs::is_symlink(b.app / "out"));
  EXPECT_TRUE(fs::is_symlink(b.app / "dir-link"));
  EXPECT_FALSE(fs::exists(b.app / "hard-out"));
  EXPECT_FALSE(fs::exists(b.app / "hard-through"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(b.app / "fifo")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(b.app / "null")));
  EXPECT_EQ(read_file(b.app / "Folian" / "deeper.txt"), "one folder too deep");
  EXPECT_EQ(names(b.root.path()), (std::set<std::string>{"folian"}));
  EXPECT_EQ(names(outside.path()), (std::set<std::string>{"file"}));
}

TEST(UpdateInstall, FailuresLeaveTheInstalledBundle) {
  std::string good = make_tar_gz(new_bundle());
  std::string truncated = good.substr(0, good.size() / 2);
  std::string not_gzip = make_plain_tar(new_bundle());
  struct Case {
    const char* name;
    std::string archive;
    int backup_move, new_move, restore_move, write_error, exchange;
    std::string error;  // prefix
    bool backup_kept;
  } cases[] = {
      {"not gzip", not_gzip, 0, 0, 0, 0, 0, "invalid gzip header", false},
      {"garbage", std::string("\x1f\x8b garbage"), 0, 0, 0, 0, 0, "", false},
      {"truncated", truncated, 0, 0, 0, 0, 0, "", false},
      {"full disk", good, 0, 0, 0, ENOSPC, 0, "No space left on device (os error 28)", false},
      {"swap across devices", good, EXDEV, 0, 0, 0, 0, "Invalid cross-device link (os error 18)", false},
      {"aside across devices", good, EXDEV, 0, 0, 0, EINVAL, "Invalid cross-device link (os error 18)", false},
      {"into place after the backup", good, 0, EXDEV, 0, 0, EINVAL, "Invalid cross-device link (os error 18)", false},
      {"into place and back", good, 0, ENOSPC, EIO, 0, EINVAL, "No space left on device (os error 28); the installed",
       true},
  };
  for (const Case& c : cases) {
    Bundle b;
    FaultyOps ops;
    ops.install = b.app;
    ops.backup_move = c.backup_move;
    ops.new_move = c.new_move;
    ops.restore_move = c.restore_move;
    ops.write_error = c.write_error;
    ops.exchange_error = c.exchange;
    FakeRunner runner;
    InstallEnvironment env;
    env.file_ops = &ops;
    env.privileged = &runner;
    auto r = install_update_archive(b.app, as_bytes(c.archive), env);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.name << ": " << r.error();
    EXPECT_TRUE(runner.calls.empty()) << c.name;
    if (!c.backup_kept) {
      expect_old_bundle(b);
      EXPECT_EQ(names(b.root.path()), (std::set<std::string>{"folian"})) << c.name;
    } else {
      // Neither the new nor the old bundle could be put in place: the old one
      // stays in the backup folder that the text names.
      std::size_t at = r.error().find(" kept at ");
      ASSERT_NE(at, std::string::npos);
      fs::path kept = r.error().substr(at + 9);
      EXPECT_EQ(read_file(kept / "folian-host"), "old executable") << c.name;
      EXPECT_EQ(temp_folders_in(b.root.path()), 1u) << c.name;
    }
  }
}

TEST(UpdateInstall, ARefusedMoveGoesThroughTheAdministratorStep) {
  std::string archive = make_tar_gz(new_bundle());
  for (bool refuse : {false, true}) {
    Bundle b;
    FaultyOps ops;
    ops.install = b.app;
    ops.backup_move = EACCES;
    FakeRunner runner;
    runner.refuse = refuse;
    std::atomic<int> on_main{0};
    InstallEnvironment env;
    env.file_ops = &ops;
    env.privileged = &runner;
    env.run_on_main_thread = [&](const std::function<Result<void>()>& step) {
      ++on_main;
      return step();
    };
    auto r = install_update_archive(b.app, as_bytes(archive), env);
    EXPECT_EQ(on_main.load(), 1);
    ASSERT_EQ(runner.calls.size(), 1u);
    const auto& argv = runner.calls[0];
    // A fixed script; the paths travel as arguments only.
    ASSERT_EQ(argv.size(), 8u);
    EXPECT_EQ(argv[0], "/bin/sh");
    EXPECT_EQ(argv[2], folian::updater::kPrivilegedSwapScript);
    EXPECT_EQ(argv[4], b.app.string());
    if (refuse) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "Failed to move the new app into place");
      expect_old_bundle(b);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      expect_new_bundle(b);
    }
    EXPECT_EQ(names(b.root.path()), (std::set<std::string>{"folian"}));
  }
}

TEST(UpdateInstall, AFolderThatRefusesNewFoldersUnpacksElsewhere) {
  std::string archive = make_tar_gz(new_bundle());
  Bundle b;
  FaultyOps ops;
  ops.install = b.app;
  ops.temp_beside = EACCES;
  FakeRunner runner;
  InstallEnvironment env;
  env.file_ops = &ops;
  env.privileged = &runner;
  // The system's temporary folder of this test alone.
  TempDir system_temp;
  ASSERT_EQ(::setenv("TMPDIR", system_temp.path().c_str(), 1), 0);
  auto r = install_update_archive(b.app, as_bytes(archive), env);
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(runner.calls.size(), 1u);
  expect_new_bundle(b);
  EXPECT_EQ(names(b.root.path()), (std::set<std::string>{"folian"}));
  EXPECT_EQ(fs::path(runner.calls[0][5]).parent_path(), system_temp.path());  // unpacked there
  EXPECT_TRUE(fs::is_empty(system_temp.path()));  // and removed
}

TEST(UpdateInstall, TheSwapScriptRestoresWhenTheNewBundleCannotMove) {
  // Run the real script with a "new bundle" that does not exist: the move into
  // place fails, and the old bundle must be back where it was.
  Bundle b;
  fs::path aside = b.root.path() / ".folian-previous-test";
  auto argv = folian::updater::privileged_swap_command(b.app, b.root.path() / "missing", aside);
  EXPECT_FALSE(folian::updater::run_and_wait(argv).ok());
  expect_old_bundle(b);
  EXPECT_FALSE(fs::exists(aside));
  // Paths with shell characters are taken literally.
  TempDir odd;
  fs::path dest = odd.path() / "a b;$(touch pwned)'\"";
  write_file(dest / "f", "old");
  fs::path incoming = odd.path() / "new `x`";
  write_file(incoming / "f", "new");
  ASSERT_TRUE(folian::updater::run_and_wait(
                  folian::updater::privileged_swap_command(dest, incoming, odd.path() / ".folian-previous-x"))
                  .ok());
  EXPECT_EQ(read_file(dest / "f"), "new");
  EXPECT_EQ(names(odd.path()), (std::set<std::string>{dest.filename().string()}));
}

TEST(UpdateInstall, TheNewBundleReplacesTheInstalledOneInOneStep) {
  std::string archive = make_tar_gz(new_bundle());
  // Every move into the install location is refused: only the exchange can put
  // the new bundle there.
  Bundle b;
  FaultyOps ops;
  ops.install = b.app;
  ops.new_move = EXDEV;
  InstallEnvironment env;
  env.file_ops = &ops;
  auto r = install_update_archive(b.app, as_bytes(archive), env);
  ASSERT_TRUE(r.ok()) << r.error();
  expect_new_bundle(b);
  EXPECT_EQ(names(b.root.path()), (std::set<std::string>{"folian"}));

  // A file system without the exchange gets the two moves.
  Bundle plain;
  FaultyOps no_exchange;
  no_exchange.install = plain.app;
  no_exchange.exchange_error = EINVAL;
  env.file_ops = &no_exchange;
  r = install_update_archive(plain.app, as_bytes(archive), env);
  ASSERT_TRUE(r.ok()) << r.error();
  expect_new_bundle(plain);
  EXPECT_EQ(names(plain.root.path()), (std::set<std::string>{"folian"}));
}

TEST(UpdateInstall, StartUpPutsBackACopyLeftBetweenTheTwoMoves) {
  using folian::updater::restore_interrupted_install;
  struct Case {
    const char* name;
    std::string left;  // the copy's path under the folder around the install location; empty: none
    bool marker;
    bool install_present;
    bool restored;
  } cases[] = {
      {"installer's backup", ".folian-previous-abc123/current_app", true, false, true},
      {"administrator step's", ".folian-previous-xyz789", true, false, true},
      {"no marker", ".folian-previous-abc123/current_app", false, false, false},
      {"install location present", ".folian-previous-abc123/current_app", true, true, false},
      {"other prefix", ".folian-incoming-abc123", true, false, false},
      {"nothing left", "", true, false, false},
  };
  for (const Case& c : cases) {
    TempDir root;
    fs::path install = root.path() / "folian";
    if (c.install_present) write_file(install / "folian-host", "new executable");
    if (!c.left.empty()) {
      write_file(root.path() / c.left / "folian-host", "old executable");
      if (c.marker) write_file(root.path() / c.left / folian::updater::kBundleMarker, "");
    }
    EXPECT_EQ(restore_interrupted_install(install), c.restored) << c.name;
    if (c.restored) {
      EXPECT_EQ(read_file(install / "folian-host"), "old executable") << c.name;
      EXPECT_EQ(names(root.path()), (std::set<std::string>{"folian"})) << c.name;
    } else if (c.install_present) {
      EXPECT_EQ(read_file(install / "folian-host"), "new executable") << c.name;
    } else {
      EXPECT_FALSE(fs::exists(install)) << c.name;
    }
  }
}

TEST(UpdateInstall, TheSwapScriptSwapsInOneStepWhereItCan) {
  // mv fails, as if the second move never happened: the script must not need it.
  // And where the swap is refused (perl fails), the two moves stay.
  for (const char* broken : {"mv", "perl"}) {
    TempDir bin;
    write_file(bin.path() / broken, "#!/bin/sh\nexit 1\n");
    fs::permissions(bin.path() / broken, fs::perms::owner_all);
    Bundle b;
    fs::path incoming = b.root.path() / ".folian-incoming-test";
    write_file(incoming / "folian-host", "new executable");
    write_file(incoming / "share" / "new.txt", "new data");
    std::string path = bin.path().string() + ":" + std::getenv("PATH");
    std::string saved = std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    auto r = folian::updater::run_and_wait(
        folian::updater::privileged_swap_command(b.app, incoming, b.root.path() / ".folian-previous-test"));
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(r.ok()) << broken;
    expect_new_bundle(b);
    EXPECT_EQ(names(b.root.path()), (std::set<std::string>{"folian"})) << broken;
  }
}

TEST(UpdateInstall, TheSwapScriptPutsACopyFromAnotherFileSystemInPlaceByRenames) {
  // The new copy lies on another file system, as in a system temporary folder
  // on tmpfs. The mv here only renames and refuses to copy, so the script can
  // succeed only if nothing but renames touches the install location. With the
  // exchange, and without it (perl fails).
  TempDir elsewhere("/dev/shm");
  Bundle probe;
  struct stat a {}, b {};
  ASSERT_EQ(::stat(elsewhere.path().c_str(), &a), 0);
  ASSERT_EQ(::stat(probe.root.path().c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm and the temporary folder are one file system here";
  for (bool exchange : {true, false}) {
    TempDir bin;
    write_file(bin.path() / "mv",
               "#!/bin/sh\n"
               "[ \"$(stat -c %d -- \"$3\")\" = \"$(stat -c %d -- \"$(dirname -- \"$4\")\")\" ] || exit 1\n"
               "exec /bin/mv \"$@\"\n");
    fs::permissions(bin.path() / "mv", fs::perms::owner_all);
    if (!exchange) {
      write_file(bin.path() / "perl", "#!/bin/sh\nexit 1\n");
      fs::permissions(bin.path() / "perl", fs::perms::owner_all);
    }
    Bundle bundle;
    fs::path incoming = elsewhere.path() / ".folian-incoming-test";
    write_file(incoming / "folian-host", "new executable");
    write_file(incoming / "share" / "new.txt", "new data");
    std::string saved = std::getenv("PATH");
    std::string path = bin.path().string() + ":" + saved;
    ::setenv("PATH", path.c_str(), 1);
    auto r = folian::updater::run_and_wait(folian::updater::privileged_swap_command(
        bundle.app, incoming, bundle.root.path() / ".folian-previous-test"));
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(r.ok()) << "exchange " << exchange;
    expect_new_bundle(bundle);
    EXPECT_EQ(names(bundle.root.path()), (std::set<std::string>{"folian"})) << "exchange " << exchange;
  }
}

TEST(UpdateInstall, StartUpRemovesTheFoldersOfAKilledInstallationBesideACopy) {
  using folian::updater::remove_install_leftovers;
  for (bool marker : {true, false}) {
    TempDir root;
    fs::path install = root.path() / "folian";
    write_file(install / "folian-host", "new executable");
    if (marker) write_file(install / folian::updater::kBundleMarker, "");
    write_file(root.path() / ".folian-incoming-abc123" / "folian-host", "old executable");
    fs::create_directories(root.path() / ".folian-previous-xyz789");
    write_file(root.path() / "other" / "f", "not ours");
    EXPECT_EQ(remove_install_leftovers(install), marker ? 2u : 0u) << marker;
    EXPECT_EQ(names(root.path()),
              marker ? (std::set<std::string>{"folian", "other"})
                     : (std::set<std::string>{"folian", "other", ".folian-incoming-abc123", ".folian-previous-xyz789"}))
        << marker;
    EXPECT_EQ(read_file(install / "folian-host"), "new executable");
  }
}

// A process that installs is killed at each step; the install location then
// holds a whole copy that runs, old or new. Without the exchange the two moves
// leave a gap, which start-up closes by putting the backup back.
TEST(UpdateInstall, KilledAtEachStepTheInstallLocationStillRuns) {
  Key key;
  std::string archive = make_tar_gz({
      {"Folian/", TarEntry::dir, "", "", 0755},
      {"Folian/.folian-bundle", TarEntry::file, ""},
      {"Folian/folian-host", TarEntry::file, "#!/bin/sh\necho new\n", "", 0755},
      {"Folian/share/new.txt", TarEntry::file, "new data"},
  });
  Server server([&](const Request&) { return text_reply(200, "OK", archive); });
  struct Case {
    const char* step;
    bool exchange;
    const char* runs;
    bool gap;  // the install location is missing until start-up repairs it
  } cases[] = {
      {"after download", true, "old", false},
      {"after verification", true, "old", false},
      {"mid-extraction", true, "old", false},
      {"between the moves", true, "new", false},
      {"after the move", true, "new", false},
      {"before the touch", true, "new", false},
      {"none", true, "new", false},
      {"mid-extraction", false, "old", false},
      {"between the moves", false, "old", true},
      {"after the move", false, "new", false},
      {"before the touch", false, "new", false},
  };
  for (const Case& c : cases) {
    std::string row = std::string(c.step) + (c.exchange ? "" : " (no exchange)");
    Bundle b;
    write_file(b.app / "folian-host", "#!/bin/sh\necho old\n");
    fs::permissions(b.app / "folian-host", fs::perms::owner_all);
    std::vector<std::string> args = {UPDATER_KILL_CHILD, c.step, b.app.string(), server.url("/update.tar.gz"),
                                     key.signature_base64(as_bytes(archive)), key.public_key_base64(),
                                     test_pki().ca, c.exchange ? "1" : "0"};
    std::string command;
    for (const auto& a : args) command += "'" + a + "' ";
    int status = shell(command + "2>&1; exit $?");
    if (std::string(c.step) == "none") {
      EXPECT_EQ(status, 0) << row;
    } else {
      EXPECT_EQ(status, 128 + SIGKILL) << row;
    }
    if (c.gap) {
      EXPECT_FALSE(fs::exists(b.app)) << row;
      EXPECT_TRUE(folian::updater::restore_interrupted_install(b.app)) << row;
    }
    EXPECT_TRUE(fs::exists(b.app / folian::updater::kBundleMarker)) << row;
    std::string out = read_command_output((b.app / "folian-host").string());
    EXPECT_EQ(out, std::string(c.runs) + "\n") << row;
    // Start-up removes whatever the killed installation left beside it (after
    // the swap, a whole old copy).
    folian::updater::remove_install_leftovers(b.app);
    EXPECT_EQ(names(b.root.path()), (std::set<std::string>{"folian"})) << row;
    EXPECT_EQ(read_command_output((b.app / "folian-host").string()), out) << row;
  }
}

}  // namespace
