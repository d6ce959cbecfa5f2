// Installation of an archive over the installed copy, with the file system made
// to fail where a real one would, killed at each step, and by the
// administrator script.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <set>

#include "bundle.h"
#include "faults.h"
#include "services/updater/extract.h"
#include "services/updater/install.h"
#include "services/updater/layout.h"

namespace {

namespace fs = std::filesystem;
using folian::FileLock;
using folian::Result;
using folian::updater::FileOps;
using folian::updater::install_update_archive;
using folian::updater::InstallEnvironment;
using namespace updater_test;

// The version passed as the offered one; an archive installs only if its marker records the same.
constexpr const char* kNew = "2.0.0";

// Lists a folder's names.
std::set<std::string> names(const fs::path& dir) {
  // A set, because directory_iterator gives names in no fixed order. Only the top level is listed,
  // hidden names included.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// What a command line prints on standard output.
std::string read_command_output(const std::string& command) {
  // The exit status is dropped, and a command that cannot be started gives an empty string, so
  // callers must compare the text itself.
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Each entry checks one property of the unpacking: a setuid bit to drop, a folder with its own
// mode and time, a symbolic link and a hard link. "lib" and "bin" have no folder entries, so their
// parents must be made on the way. The marker has to stay second, because another test removes it
// by position.
std::vector<TarEntry> new_bundle(const std::string& marker_text = marker(kNew)) {
  return {
      {"Folian/", TarEntry::dir, "", "", 0755},
      {"Folian/.folian-bundle", TarEntry::file, marker_text},
      {"Folian/folian-host", TarEntry::file, "new executable", "", 04755, 1600000000},
      {"Folian/share/", TarEntry::dir, "", "", 0750, 1500000000},
      {"Folian/share/new.txt", TarEntry::file, "new data", "", 0640},
      {"Folian/lib/libx.so.1", TarEntry::file, "library"},
      {"Folian/lib/libx.so", TarEntry::symlink, "", "libx.so.1"},
      {"Folian/bin/host-link", TarEntry::hardlink, "", "Folian/folian-host"},
  };
}

// `row` names the case in a loop's failure message. The missing new.txt shows that the old copy
// was not mixed with files of the new one.
void expect_old_bundle(const Bundle& b, const std::string& row = "") {
  EXPECT_EQ(read_file(b.executable), "old executable") << row;
  EXPECT_EQ(read_file(b.copy() / "share" / "old.txt"), "old data") << row;
  EXPECT_FALSE(fs::exists(b.copy() / "share" / "new.txt")) << row;
}

void expect_new_bundle(const Bundle& b, const std::string& row = "") {
  EXPECT_EQ(read_file(b.executable), "new executable") << row;
  EXPECT_EQ(read_file(b.copy() / "share" / "new.txt"), "new data") << row;
  EXPECT_FALSE(fs::exists(b.copy() / "share" / "old.txt")) << row;
  // The contents alone would not reveal leftovers in the home; comparing its shape does.
  EXPECT_EQ(shape(b.home), installed_shape()) << row;
}

TEST(UpdateInstall, MakesTheNewCopyCurrentAndLeavesNoTemporaryFolder) {
  Bundle b;
  std::string archive = make_tar_gz(new_bundle());
  ASSERT_TRUE(install_update_archive(b.app, as_bytes(archive), kNew).ok());
  expect_new_bundle(b);
  // symlink_status does not follow links, so even a dangling link under this name would count as
  // present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(b.home / "app-installed")));  // the previous copy went
  // Nothing may remain beside the home either, where a temporary folder could have been made.
  EXPECT_EQ(names(b.root.path()), (std::set<std::string>{"folian"}));

  fs::path copy = b.copy();
  struct stat st;
  ASSERT_EQ(::stat((copy / "folian-host").c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so 04755 has to
  // come out as 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // setuid dropped
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  ASSERT_EQ(::stat((copy / "share").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // Writing share/new.txt changes the folder's own time, so the recorded one survives only if it
  // is set after the folder's contents are written.
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  ASSERT_EQ(::stat((copy / "share" / "new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(fs::is_symlink(copy / "lib" / "libx.so"));
  EXPECT_EQ(fs::read_symlink(copy / "lib" / "libx.so"), "libx.so.1");
  // Equivalent means the same file on the same device, so a hard link unpacked as a separate copy
  // would fail here.
  EXPECT_TRUE(fs::equivalent(copy / "bin" / "host-link", copy / "folian-host"));
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // And again over the copy an update made.
  std::string next = make_tar_gz({{"Folian/.folian-bundle", TarEntry::file, marker("2.1.0")},
                                  {"Folian/folian-host", TarEntry::file, "next executable", "", 0755}});
  // This time the copy being replaced came from an update and not from the fixture, so the
  // installer has to cope with its own result.
  ASSERT_TRUE(install_update_archive(b.app, as_bytes(next), "2.1.0").ok());
  EXPECT_EQ(read_file(b.executable), "next executable");
  EXPECT_EQ(shape(b.home), installed_shape());
}

TEST(UpdateInstall, KeepsEveryEntryInsideItsFolder) {
  Bundle b;
  TempDir outside;
  std::string out = outside.path().string();
  // The first component of each path is dropped and the rest must stay inside the copy:
  // "Folian/../escaped.txt" becomes "../escaped.txt" and is left out, while "/Folian/abs.txt"
  // becomes "Folian/abs.txt". The order matters: each symbolic link comes before the entries that
  // try to write or link through it.
  std::string archive = make_tar_gz({
      {"Folian/.folian-bundle", TarEntry::file, marker(kNew)},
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
  // Gives hard-through a target that really exists behind dir-link, so its absence later cannot be
  // put down to a missing file.
  write_file(outside.path() / "file", "outside file");
  auto r = install_update_archive(b.app, as_bytes(archive), kNew);
  // Entries that may not be unpacked are passed over; they do not make the installation fail.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(b.app / "ok.txt"), "ok");
  EXPECT_EQ(read_file(b.app / "Folian" / "abs.txt"), "abs");
  EXPECT_EQ(read_file(b.app / "out"), "replaces the link itself");
  // The later file entry took the place of the link instead of being written through it.
  EXPECT_FALSE(fs::is_symlink(b.app / "out"));
  // A link that points outside is itself allowed; what must not happen is that a later entry is
  // written through it.
  EXPECT_TRUE(fs::is_symlink(b.app / "dir-link"));
  EXPECT_FALSE(fs::exists(b.app / "hard-out"));
  EXPECT_FALSE(fs::exists(b.app / "hard-through"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(b.app / "fifo")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(b.app / "null")));
  EXPECT_EQ(read_file(b.app / "Folian" / "deeper.txt"), "one folder too deep");
  EXPECT_EQ(names(b.root.path()), (std::set<std::string>{"folian"}));
  // Still only the file made above, so neither through-link.txt nor sub/deep.txt got out.
  EXPECT_EQ(names(outside.path()), (std::set<std::string>{"file"}));
}

TEST(UpdateInstall, FailuresLeaveTheInstalledCopy) {
  std::string good = make_tar_gz(new_bundle());
  // Half of a good archive: the gzip header is valid, but the data stops in the middle.
  std::string truncated = good.substr(0, good.size() / 2);
  std::string not_gzip = make_plain_tar(new_bundle());
  std::vector<TarEntry> unmarked = new_bundle();
  // Removes the marker, the second entry of new_bundle().
  unmarked.erase(unmarked.begin() + 1);
  // A fault of 0 leaves the real call in place, and any other number is returned as the error of
  // that call. `error` is compared as a prefix, so an empty one accepts any message; it is used
  // where the text is not fixed by this test.
  struct Case {
    const char* name;
    std::string archive;
    int copy_move, switch_move, link_error, write_error;
    std::string error;  // prefix
  } cases[] = {
      {"not gzip", not_gzip, 0, 0, 0, 0, "invalid gzip header"},
      {"garbage", std::string("\x1f\x8b garbage"), 0, 0, 0, 0, ""},
      {"truncated", truncated, 0, 0, 0, 0, ""},
      {"full disk", good, 0, 0, 0, ENOSPC, "No space left on device (os error 28)"},
      {"copy name", good, EIO, 0, 0, 0, "Input/output error (os error 5)"},
      {"link", good, 0, 0, ENOSPC, 0, "No space left on device (os error 28)"},
      {"switch", good, 0, EIO, 0, 0, "Input/output error (os error 5)"},
      // The archive must be the release that was offered.
      {"another version", make_tar_gz(new_bundle(marker("0.0.5"))), 0, 0, 0, 0,
       "the update archive holds version 0.0.5, not the offered version 2.0.0"},
      {"no version", make_tar_gz(new_bundle("test.folian\n")), 0, 0, 0, 0,
       "the update archive does not record its version"},
      {"no marker", make_tar_gz(unmarked), 0, 0, 0, 0, "the update archive does not record its version"},
  };
  for (bool earlier : {false, true}) {
    for (const Case& c : cases) {
      std::string row = std::string(c.name) + (earlier ? " (earlier layout)" : "");
      Bundle b(earlier);
      // Taken before the attempt, so the comparison at the end covers the whole home and not only
      // the files that expect_old_bundle reads.
      std::vector<std::string> before = shape(b.home);
      FaultyOps ops;
      ops.home = b.home;
      ops.copy_move = c.copy_move;
      ops.switch_move = c.switch_move;
      ops.link_error = c.link_error;
      ops.write_error = c.write_error;
      FakeRunner runner;
      InstallEnvironment env;
      env.file_ops = &ops;
      env.privileged = &runner;
      auto r = install_update_archive(b.app, as_bytes(c.archive), kNew, env);
      // ASSERT and not EXPECT, because the next line reads the error, which a success does not
      // have.
      ASSERT_FALSE(r.ok()) << row;
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << row << ": " << r.error();
      // None of these failures may lead to the administrator step; a full disk or a bad archive is
      // reported as it is.
      EXPECT_TRUE(runner.calls.empty()) << row;
      expect_old_bundle(b, row);
      std::vector<std::string> after = shape(b.home);
      if (earlier) std::erase(after, ".folian-install.lock");  // made by the first installation's lock
      EXPECT_EQ(after, before) << row;
      EXPECT_EQ(names(b.root.path()), (std::set<std::string>{"folian"})) << row;
    }
  }
}

// A folder of the earlier layout (the copy at the home) becomes a home: links
// into a new copy, and nothing of the earlier copy at its top.
TEST(UpdateInstall, AnEarlierLayoutBecomesAHome) {
  std::string archive = make_tar_gz(new_bundle());
  Bundle b(true);
  // The new bundle has no README, so the shape check in expect_new_bundle fails if this file stays
  // at the top of the home.
  write_file(b.home / "README", "of the earlier copy");
  ASSERT_TRUE(install_update_archive(b.app, as_bytes(archive), kNew).ok());
  expect_new_bundle(b);

  // Stopped after "current" but before its executable became a link: the
  // earlier copy still runs whole, and the next installation finishes.
  Bundle stopped(true);
  FaultyOps ops;
  ops.home = stopped.home;
  // Fails only renames of a new link over a name other than "current", so the switch itself has
  // already gone through when the installation stops.
  ops.entry_move = EIO;
  InstallEnvironment env;
  env.file_ops = &ops;
  auto r = install_update_archive(stopped.app, as_bytes(archive), kNew, env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Input/output error (os error 5)");
  EXPECT_EQ(read_file(stopped.executable), "old executable");
  // The marker at the top of the home shows that the earlier copy has not been taken apart yet.
  EXPECT_TRUE(fs::exists(stopped.home / folian::updater::kBundleMarker));
  // Runs without faults from the half-converted home, which has both a "current" link and the
  // earlier copy.
  ASSERT_TRUE(install_update_archive(stopped.app, as_bytes(archive), kNew).ok());
  expect_new_bundle(stopped);
}

TEST(UpdateInstall, AHomeThatRefusesNewFoldersGoesThroughTheAdministratorStep) {
  std::string archive = make_tar_gz(new_bundle());
  for (bool earlier : {false, true}) {
    for (bool refuse : {false, true}) {
      std::string row = std::string(refuse ? "refused" : "granted") + (earlier ? " (earlier layout)" : "");
      Bundle b(earlier);
      std::vector<std::string> before = shape(b.home);
      FaultyOps ops;
      ops.home = b.home;
      // Refuses a temporary folder in the home itself, as a home owned by another user would.
      // Folders made elsewhere still work, so the archive can be unpacked in the system's
      // temporary folder.
      ops.temp_beside = EACCES;
      FakeRunner runner;
      runner.refuse = refuse;
      std::atomic<int> on_main{0};
      InstallEnvironment env;
      env.file_ops = &ops;
      env.privileged = &runner;
      // Runs the step directly and counts it. The counter is atomic so that it holds whichever
      // thread makes the call.
      env.run_on_main_thread = [&](const std::function<Result<void>()>& step) {
        ++on_main;
        return step();
      };
      // The system's temporary folder of this test alone.
      TempDir system_temp;
      // With a folder of its own as TMPDIR, the test can tell where the archive was unpacked and
      // that nothing stayed there. The variable is unset right after the installation, before a
      // failing check can leave the test and hand it on to later ones.
      ASSERT_EQ(::setenv("TMPDIR", system_temp.path().c_str(), 1), 0);
      auto r = install_update_archive(b.app, as_bytes(archive), kNew, env);
      ::unsetenv("TMPDIR");
      EXPECT_EQ(on_main.load(), 1) << row;
      // Checked with ASSERT because the first call is read next.
      ASSERT_EQ(runner.calls.size(), 1u) << row;
      const auto& argv = runner.calls[0];
      // A fixed script; the paths travel as arguments only.
      ASSERT_EQ(argv.size(), 7u) << row;
      EXPECT_EQ(argv[0], "/bin/sh");
      // The script has to be the constant itself: a path pasted into its text would be read as
      // shell code.
      EXPECT_EQ(argv[2], folian::updater::kPrivilegedInstallScript);
      EXPECT_EQ(argv[4], b.home.string());
      EXPECT_EQ(fs::path(argv[5]).parent_path(), system_temp.path()) << row;  // unpacked there
      if (refuse) {
        ASSERT_FALSE(r.ok()) << row;
        // The message is the installer's own, not the runner's "Request dismissed".
        EXPECT_EQ(r.error(), "Failed to move the new app into place");
        expect_old_bundle(b, row);
        std::vector<std::string> after = shape(b.home);
        if (earlier) std::erase(after, ".folian-install.lock");
        EXPECT_EQ(after, before) << row;
      } else {
        ASSERT_TRUE(r.ok()) << row << ": " << r.error();
        expect_new_bundle(b, row);
      }
      EXPECT_EQ(names(b.root.path()), (std::set<std::string>{"folian"})) << row;
      // Holds for both outcomes: the unpacked copy goes after a refusal too.
      EXPECT_TRUE(fs::is_empty(system_temp.path())) << row;  // and removed
    }
  }
}

TEST(UpdateInstall, TheInstallScriptLeavesTheCurrentCopyWhenItFails) {
  // A "new copy" that does not exist: the copy fails, and nothing the desktop
  // starts has changed.
  Bundle b;
  std::vector<std::string> before = shape(b.home);
  // No folder "missing" was ever made in the root, so the script fails while copying.
  auto argv = folian::updater::privileged_install_command(b.home, b.root.path() / "missing", "test01");
  EXPECT_FALSE(folian::updater::run_and_wait(argv).ok());
  expect_old_bundle(b);
  EXPECT_EQ(shape(b.home), before);
  // A link that cannot be renamed over "current" (a folder stands there):
  // the copy made for it goes again.
  TempDir odd_home;
  fs::path home = odd_home.path() / "h";
  // "current" is a real folder here, and rename cannot put a link in the place of a folder.
  write_file(home / "current" / "folian-host", "a folder");
  TempDir incoming;
  write_file(incoming.path() / "folian-host", "new");
  EXPECT_FALSE(folian::updater::run_and_wait(
                   folian::updater::privileged_install_command(home, incoming.path(), "test02"))
                   .ok());
  // Only the folder that was there remains, so neither the copy made for the switch nor its link
  // was left behind.
  EXPECT_EQ(names(home), (std::set<std::string>{"current"}));
  // Paths with shell characters are taken literally.
  TempDir odd;
  // The name holds a space, a semicolon, a command substitution and both kinds of quotes. If the
  // shell read any of it as code, the script would work on another path and the checks below would
  // fail.
  fs::path dest = odd.path() / "a b;$(touch pwned)'\"";
  write_file(dest / "app-installed" / "f", "old");
  fs::create_directory_symlink("app-installed", dest / "current");
  fs::path copy = odd.path() / "new `x`";
  write_file(copy / "f", "new");
  ASSERT_TRUE(folian::updater::run_and_wait(folian::updater::privileged_install_command(dest, copy, "x$(id)"))
                  .ok());
  EXPECT_EQ(read_file(dest / "current" / "f"), "new");
  // The copy is named "app-" followed by the third argument, so "x$(id)" gives "app-x$(id)" with
  // nothing expanded. The old app-installed is gone.
  EXPECT_EQ(names(dest), (std::set<std::string>{"current", "app-x$(id)"}));
  // The source folder is still there: the script copies from it and does not move it.
  EXPECT_EQ(names(odd.path()), (std::set<std::string>{dest.filename().string(), copy.filename().string()}));
}

// What the command's link and the desktop entry start changes only by renames
// of links: the mv here refuses anything else (a move of a folder or a file
// onto those paths, or a move across file systems), so the script succeeds only
// if it never needs one, also with the new copy on another file system.
TEST(UpdateInstall, TheInstallScriptChangesTheDesktopsPathsOnlyByRenamingLinks) {
  TempDir bin;
  // This mv stands first in PATH, so the script finds it in place of the real one. It accepts only
  // "mv -T -- link target", where the link and the target's folder have the same device number,
  // then hands over to /bin/mv; anything else exits with 1 and fails the script.
  write_file(bin.path() / "mv",
             "#!/bin/sh\n"
             "[ \"$1\" = -T ] && [ \"$2\" = -- ] && [ -L \"$3\" ] || exit 1\n"
             "[ \"$(stat -c %d -- \"$3\")\" = \"$(stat -c %d -- \"$(dirname -- \"$4\")\")\" ] || exit 1\n"
             "exec /bin/mv \"$@\"\n");
  fs::permissions(bin.path() / "mv", fs::perms::owner_all);
  // /dev/shm is normally a memory file system, so a copy there cannot be renamed into the home and
  // has to be copied.
  TempDir shm("/dev/shm");
  for (bool earlier : {false, true}) {
    for (const fs::path& where : {fs::temp_directory_path(), shm.path()}) {
      std::string row = where.string() + (earlier ? " (earlier layout)" : "");
      Bundle b(earlier);
      TempDir incoming(where);
      write_file(incoming.path() / "folian-host", "new executable");
      fs::permissions(incoming.path() / "folian-host", fs::perms::owner_all);
      write_file(incoming.path() / "share" / "new.txt", "new data");
      write_file(incoming.path() / folian::updater::kBundleMarker, marker(kNew));
      // The old value is kept as a string of its own, since setenv may invalidate the pointer that
      // getenv returned. It is put back before the first ASSERT can leave the test.
      std::string saved = std::getenv("PATH");
      std::string path = bin.path().string() + ":" + saved;
      ::setenv("PATH", path.c_str(), 1);
      auto r = folian::updater::run_and_wait(
          folian::updater::privileged_install_command(b.home, incoming.path(), "test03"));
      ::setenv("PATH", saved.c_str(), 1);
      ASSERT_TRUE(r.ok()) << row;
      std::vector<std::string> want = installed_shape();
      if (earlier) std::erase(want, ".folian-install.lock");  // the host makes it, not the script
      EXPECT_EQ(read_file(b.executable), "new executable") << row;
      EXPECT_EQ(read_file(b.copy() / "share" / "new.txt"), "new data") << row;
      EXPECT_EQ(shape(b.home), want) << row;
    }
  }
}

// Start-up's clean-up takes what a stopped installation left, and nothing that
// a live installation holds or that is current.
TEST(UpdateInstall, StartUpRemovesWhatAStoppedInstallationLeftUnlessItIsLive) {
  using folian::updater::tidy_app_home;
  // Every case plants the same four leftovers below, so `removed` is 4 when all of them go, 0 when
  // the clean-up must keep off, and 3 when one has to stay because "current" was not made by the
  // installer.
  struct Case {
    const char* name;
    bool earlier;
    bool held;          // another installation holds the lock
    bool foreign_link;  // "current" names its copy by a path of another making
    std::size_t removed;
  } cases[] = {
      {"stopped", false, false, false, 4},
      {"live", false, true, false, 0},
      {"earlier layout, an installation begun", true, false, false, 4},
      {"earlier layout, no installation ever begun (no lock file)", true, false, false, 0},
      {"current of another making", false, false, true, 3},
  };
  for (const Case& c : cases) {
    Bundle b(c.earlier);
    // The lock file is the sign that an installation once began. The case that removes nothing
    // gets none, and the clean-up then leaves the earlier layout alone.
    if (c.earlier && c.removed > 0) write_file(b.home / folian::updater::kInstallLock, "");
    if (c.foreign_link) {
      fs::remove(b.home / "current");
      // An absolute target, where the installed layout uses a name relative to the home.
      fs::create_directory_symlink(b.home / "app-installed", b.home / "current");
    }
    // One leftover for each stage: a copy being unpacked, a folder for the previous copy, a link
    // not yet renamed, and a finished copy that "current" never named.
    write_file(b.home / ".folian-incoming-abc123" / "folian-host", "a copy half unpacked");
    fs::create_directories(b.home / ".folian-previous-xyz789" / "current_app");
    fs::create_symlink("app-abc123", b.home / ".folian-link-abc123");
    write_file(b.home / "app-abc123" / "folian-host", "a copy that never became current");
    // Taken after the leftovers are planted, so an equal shape later means that not even one of
    // them was removed.
    std::vector<std::string> kept = shape(b.home);
    // Declared outside the if so that the lock is still held while the clean-up runs.
    FileLock other;
    if (c.held) {
      auto lock = FileLock::open((b.home / folian::updater::kInstallLock).string());
      ASSERT_TRUE(lock.ok());
      other = std::move(lock).value();
      ASSERT_TRUE(other.try_lock(FileLock::Mode::exclusive));
    }
    EXPECT_EQ(tidy_app_home(b.home), c.removed) << c.name;
    if (c.removed == 0) {
      EXPECT_EQ(shape(b.home), kept) << c.name;
    }
    // Read through the path the desktop starts, so this also shows that "current" still leads to a
    // whole copy.
    EXPECT_EQ(read_file(b.executable), "old executable") << c.name;
    EXPECT_EQ(read_file(b.copy() / "share" / "old.txt"), "old data") << c.name;
  }
  // What a clean-up leaves is the home as installed.
  Bundle b;
  write_file(b.home / ".folian-incoming-abc123" / "f", "x");
  // Counts what it removed: one leftover here, so 1.
  EXPECT_EQ(tidy_app_home(b.home), 1u);
  EXPECT_EQ(shape(b.home), installed_shape());
}

// While it changes the home, an installation holds the home's lock, so that
// another instance's start-up keeps off what it makes.
TEST(UpdateInstall, AnInstallationHoldsItsHomesLock) {
  // Tries to take the home's lock just before every rename and notes whether that failed. The
  // attempt comes from the same process as the installation, so the lock has to conflict between
  // two separate openings of the file and not only between processes.
  struct Probe : FileOps {
    fs::path home;
    std::vector<bool> held;  // at each rename
    int rename_path(const fs::path& from, const fs::path& to) override {
      auto lock = FileLock::open((home / folian::updater::kInstallLock).string(), false);
      held.push_back(!lock.ok() || !lock.value().try_lock(FileLock::Mode::exclusive));
      return FileOps::rename_path(from, to);
    }
  };
  for (bool earlier : {false, true}) {
    Bundle b(earlier);
    Probe probe;
    probe.home = b.home;
    InstallEnvironment env;
    env.file_ops = &probe;
    ASSERT_TRUE(install_update_archive(b.app, as_bytes(make_tar_gz(new_bundle())), kNew, env).ok());
    // Without a single rename, the count of zero below would prove nothing.
    ASSERT_FALSE(probe.held.empty());
    EXPECT_EQ(std::count(probe.held.begin(), probe.held.end(), false), 0) << earlier;
    EXPECT_TRUE(folian::FileLock::open((b.home / folian::updater::kInstallLock).string())
                    .value()
                    .try_lock(FileLock::Mode::exclusive));  // and lets it go at the end
  }
}

// A process that installs is killed before each of its changes on disk, over
// a home and over an earlier layout: after each, what the desktop starts runs
// a whole copy, old until one step and new from it on; start-up's clean-up
// changes nothing of that, and a later installation completes.
TEST(UpdateInstall, KilledAtEachStepTheDesktopsPathStillRuns) {
  Key key;
  std::string archive = make_tar_gz({
      {"Folian/", TarEntry::dir, "", "", 0755},
      {"Folian/.folian-bundle", TarEntry::file, marker(kNew)},
      {"Folian/folian-host", TarEntry::file, "#!/bin/sh\necho new\n", "", 0755},
      {"Folian/share/new.txt", TarEntry::file, "new data"},
  });
  // The handler refers to the archive, which is declared before the server and so is destroyed
  // after it. Every request gets the same answer, whatever its path.
  Server server([&](const Request&) { return text_reply(200, "OK", archive); });
  // Starts the helper program that installs into the bundle. With stop_at 0 it runs to the end and
  // prints how many steps it made; with n it is killed at step n. Passing `out` collects that
  // print and ignores the exit status.
  auto run_child = [&](const Bundle& b, long stop_at, std::string* out) {
    std::vector<std::string> args = {UPDATER_KILL_CHILD, std::to_string(stop_at), b.app.string(),
                                     server.url("/update.tar.gz"), key.signature_base64(as_bytes(archive)),
                                     key.public_key_base64(), test_pki().ca};
    std::string command;
    // Single quotes keep the shell from reading anything in the arguments, which holds as long as
    // none of them contains a single quote itself.
    for (const auto& a : args) command += "'" + a + "' ";
    if (out) {
      *out = read_command_output(command);
      return 0;
    }
    // The closing exit keeps the shell alive as the helper's parent. A helper killed by SIGKILL
    // then shows as the shell's exit status 128 + 9 = 137; a shell replaced by the helper would
    // die of the signal itself, and shell() would return -1.
    return shell(command + "2>&1; exit $?");
  };
  auto make = [](bool earlier) {
    auto b = std::make_unique<Bundle>(earlier);
    // The executable becomes a script that prints its age, so running the path shows which copy it
    // leads to.
    write_file(b->executable, "#!/bin/sh\necho old\n");
    return b;
  };
  for (bool earlier : {false, true}) {
    std::string steps_text;
    {
      auto whole = make(earlier);
      // A full run on a bundle of its own, just to learn the number of steps. The count is taken
      // for each layout, as the two need not be equal.
      run_child(*whole, 0, &steps_text);
    }
    long steps = std::strtol(steps_text.c_str(), nullptr, 10);
    // Text that is not a number parses as 0, and the loop below would then pass without testing a
    // single step.
    ASSERT_GT(steps, 5) << steps_text;
    bool seen_new = false;
    for (long n = 1; n <= steps; ++n) {
      std::string row = "step " + std::to_string(n) + " of " + std::to_string(steps) + (earlier ? " (earlier)" : "");
      auto b = make(earlier);
      // Also proves that the helper really reached step n; a run that finished would exit with
      // another status.
      EXPECT_EQ(run_child(*b, n, nullptr), 128 + SIGKILL) << row;
      std::string runs = read_command_output(b->executable.string());
      // Once a kill at some step has left the new copy running, a kill at any later step must do
      // so too. Before that either answer is allowed, but nothing else, such as empty output from
      // a broken path.
      if (seen_new) {
        EXPECT_EQ(runs, "new\n") << row;
      } else {
        EXPECT_TRUE(runs == "old\n" || runs == "new\n") << row << ": " << runs;
      }
      seen_new = runs == "new\n";
      // Done as the next start-up would do it, after the kill and before the repeated
      // installation; the path must still run the same copy as before.
      folian::updater::tidy_app_home(b->home);
      EXPECT_EQ(read_command_output(b->executable.string()), runs) << row;
      // Installs in the test's own process, without the helper, over whatever the killed one left.
      auto again = install_update_archive(b->app, as_bytes(archive), kNew);
      ASSERT_TRUE(again.ok()) << row << ": " << again.error();
      EXPECT_EQ(read_command_output(b->executable.string()), "new\n") << row;
      EXPECT_EQ(shape(b->home), installed_shape()) << row;
      EXPECT_EQ(names(b->root.path()), (std::set<std::string>{"folian"})) << row;
    }
    // At least one kill has to come after the switch, otherwise the later half of the steps was
    // never tested.
    EXPECT_TRUE(seen_new) << earlier;
  }
}

// A file gets the length its entry records; holes stay holes. GNU tar writes
// the sparse entries, as a release built with it would.
TEST(UpdateInstall, FilesKeepTheirRecordedSizeAndTheirHoles) {
  TempDir work;
  fs::path src = work.path() / "Folian";
  fs::create_directories(src);
  const std::string d = src.string();
  // all-hole is 1 GiB without any data. data-hole-data is "head", a hole up to 1048576 bytes and
  // then "tail", 1048580 bytes in all. The -S option makes tar record the holes instead of writing
  // out zeros.
  ASSERT_EQ(shell("cd '" + d + "' && truncate -s 1G all-hole && printf head > data-hole-data && "
                  "truncate -s 1048576 data-hole-data && printf tail >> data-hole-data && "
                  "tar -S -czf ../sparse.tar.gz -C .. Folian"),
            0);
  struct stat hole_src {};
  ASSERT_EQ(::stat((src / "all-hole").c_str(), &hole_src), 0);
  // st_blocks counts units of 512 bytes. If the source already takes up its full size, this file
  // system keeps no holes, and the check on the unpacked files is skipped.
  bool sparse_here = hole_src.st_blocks * 512 < hole_src.st_size;
  std::string archive = read_file(work.path() / "sparse.tar.gz");
  ASSERT_LT(archive.size(), 1u << 20);
  fs::path into = work.path() / "out";
  fs::create_directories(into);
  // Calls the unpacking alone, because this archive has no marker and a whole installation would
  // refuse it.
  auto r = folian::updater::extract_update_archive(as_bytes(archive), into, folian::updater::system_file_ops());
  ASSERT_TRUE(r.ok()) << r.error();
  for (const char* name : {"all-hole", "data-hole-data"}) {
    struct stat want {}, got {};
    ASSERT_EQ(::stat((src / name).c_str(), &want), 0);
    ASSERT_EQ(::stat((into / name).c_str(), &got), 0);
    EXPECT_EQ(got.st_size, want.st_size) << name;
    if (sparse_here) {
      // Either file written out in full would take at least 1 MiB on disk, so staying below that
      // shows that the holes were kept.
      EXPECT_LT(got.st_blocks * 512, 1 << 20) << name << ": the holes were written out";
    }
  }
  // Compares the bytes as well, which catches a "tail" written at the wrong offset; the sizes
  // alone would not. The 1 GiB file is left to the size check.
  EXPECT_EQ(read_file(into / "data-hole-data"), read_file(src / "data-hole-data"));
}

}  // namespace
