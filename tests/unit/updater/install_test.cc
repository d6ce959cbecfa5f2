// Installation of an archive over the bundle, with the file system made to fail
// where a real one would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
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
  // Hidden names are included and subfolders are not entered, so comparing with an exact set also
  // catches a leftover dot folder.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Counts both kinds of working folder the installer makes, the one for the old bundle and the one
// for the new, by their name prefixes.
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

// The entries carry details that are easy to lose: a setuid bit, distinct times and modes, a
// symbolic link and a hard link. lib and bin have no entry of their own, so unpacking must create
// them. The hard link names its target by its path in the archive, including the leading "Folian/"
// that installation drops.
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

// Checks for the old file and for the absence of the new one, so a half-merged bundle fails as
// well.
void expect_old_bundle(const Bundle& b) {
  EXPECT_EQ(read_file(b.app / "folian-host"), "old executable");
  EXPECT_EQ(read_file(b.app / "share" / "old.txt"), "old data");
  EXPECT_FALSE(fs::exists(b.app / "share" / "new.txt"));
}

void expect_new_bundle(const Bundle& b) {
  EXPECT_EQ(read_file(b.app / "folian-host"), "new executable");
  EXPECT_EQ(read_file(b.app / "share" / "new.txt"), "new data");
  // The old file must be gone: the bundle is replaced as a whole, not unpacked over the old one.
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
  // Writing new.txt into share changes the folder's time, so this holds only if the folder's time
  // is set after its contents are written.
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  ASSERT_EQ(::stat((b.app / "share" / "new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(fs::is_symlink(b.app / "lib" / "libx.so"));
  EXPECT_EQ(fs::read_symlink(b.app / "lib" / "libx.so"), "libx.so.1");
  // Compares device and inode, so a copy with the same content would not pass.
  EXPECT_TRUE(fs::equivalent(b.app / "bin" / "host-link", b.app / "folian-host"));
  ASSERT_EQ(::stat(b.app.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The first path component is dropped and the rest must stay below the bundle. "Folian/ok.txt"
// becomes ok.txt, whereas "/Folian/abs.txt" and "./Folian/deeper.txt" lose just their root or dot
// and land in a Folian folder inside the bundle. Entries that would leave it are passed over
// without failing the installation.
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
  // Gives the hard link through dir-link an existing target, so its absence later shows that it
  // was refused and not merely that there was nothing to link to.
  write_file(outside.path() / "file", "outside file");
  auto r = install_update_archive(b.app, as_bytes(archive));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(b.app / "ok.txt"), "ok");
  EXPECT_EQ(read_file(b.app / "Folian" / "abs.txt"), "abs");
  // The later file takes the place of the symbolic link with the same path; writing through the
  // link would have hit the outside folder.
  EXPECT_EQ(read_file(b.app / "out"), "replaces the link itself");
  EXPECT_FALSE(fs::is_symlink(b.app / "out"));
  EXPECT_TRUE(fs::is_symlink(b.app / "dir-link"));
  EXPECT_FALSE(fs::exists(b.app / "hard-out"));
  EXPECT_FALSE(fs::exists(b.app / "hard-through"));
  // symlink_status looks at the entry itself without following it, so a dangling link would be
  // noticed too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(b.app / "fifo")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(b.app / "null")));
  EXPECT_EQ(read_file(b.app / "Folian" / "deeper.txt"), "one folder too deep");
  // An entry that climbed out with ".." into the bundle's parent folder would show up here as a
  // second name.
  EXPECT_EQ(names(b.root.path()), (std::set<std::string>{"folian"}));
  // The one name is the file written above, so nothing was created through out or dir-link, not
  // even the folder sub.
  EXPECT_EQ(names(outside.path()), (std::set<std::string>{"file"}));
}

TEST(UpdateInstall, FailuresLeaveTheInstalledBundle) {
  std::string good = make_tar_gz(new_bundle());
  // Half of a valid archive still has a correct gzip header, so the failure comes later, in the
  // middle of unpacking.
  std::string truncated = good.substr(0, good.size() / 2);
  std::string not_gzip = make_plain_tar(new_bundle());
  struct Case {
    const char* name;
    std::string archive;
    // Error numbers given to FaultyOps; 0 lets the real operation run. In the case with just
    // new_move set, the old bundle has already been moved aside and the real rename brings it
    // back.
    int backup_move, new_move, restore_move, write_error;
    std::string error;  // prefix
    bool backup_kept;
  } cases[] = {
      {"not gzip", not_gzip, 0, 0, 0, 0, "invalid gzip header", false},
      {"garbage", std::string("\x1f\x8b garbage"), 0, 0, 0, 0, "", false},
      {"truncated", truncated, 0, 0, 0, 0, "", false},
      {"full disk", good, 0, 0, 0, ENOSPC, "No space left on device (os error 28)", false},
      {"aside across devices", good, EXDEV, 0, 0, 0, "Invalid cross-device link (os error 18)", false},
      {"into place after the backup", good, 0, EXDEV, 0, 0, "Invalid cross-device link (os error 18)", false},
      {"into place and back", good, 0, ENOSPC, EIO, 0, "No space left on device (os error 28); the installed", true},
  };
  for (const Case& c : cases) {
    Bundle b;
    FaultyOps ops;
    ops.install = b.app;
    ops.backup_move = c.backup_move;
    ops.new_move = c.new_move;
    ops.restore_move = c.restore_move;
    ops.write_error = c.write_error;
    FakeRunner runner;
    InstallEnvironment env;
    env.file_ops = &ops;
    env.privileged = &runner;
    auto r = install_update_archive(b.app, as_bytes(c.archive), env);
    ASSERT_FALSE(r.ok()) << c.name;
    // Finding the text at position 0 is a prefix test. The empty text of the garbage and truncated
    // cases matches whatever message comes.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.name << ": " << r.error();
    // None of these errors is a refusal of access, so the administrator step must not be tried.
    EXPECT_TRUE(runner.calls.empty()) << c.name;
    if (!c.backup_kept) {
      expect_old_bundle(b);
      EXPECT_EQ(names(b.root.path()), (std::set<std::string>{"folian"})) << c.name;
    } else {
      // Neither the new nor the old bundle could be put in place: the old one
      // stays in the backup folder that the text names.
      std::size_t at = r.error().find(" kept at ");
      ASSERT_NE(at, std::string::npos);
      // " kept at " is 9 characters long, and the path after it runs to the end of the message.
      fs::path kept = r.error().substr(at + 9);
      EXPECT_EQ(read_file(kept / "folian-host"), "old executable") << c.name;
      // Just the backup folder is left; the one with the unpacked new bundle has been removed.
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
    // The refusal exists only inside FaultyOps. The script moves the folders in a process of its
    // own and therefore succeeds as the same user.
    ops.backup_move = EACCES;
    FakeRunner runner;
    runner.refuse = refuse;
    std::atomic<int> on_main{0};
    InstallEnvironment env;
    env.file_ops = &ops;
    env.privileged = &runner;
    // Takes the place of the main thread's queue: it runs the step at once on the calling thread
    // and counts how often it was asked.
    env.run_on_main_thread = [&](const std::function<Result<void>()>& step) {
      ++on_main;
      return step();
    };
    auto r = install_update_archive(b.app, as_bytes(archive), env);
    EXPECT_EQ(on_main.load(), 1);
    ASSERT_EQ(runner.calls.size(), 1u);
    const auto& argv = runner.calls[0];
    // A fixed script; the paths travel as arguments only.
    ASSERT_EQ(argv.size(), 7u);
    EXPECT_EQ(argv[0], "/bin/sh");
    EXPECT_EQ(argv[2], folian::updater::kPrivilegedSwapScript);
    EXPECT_EQ(argv[4], b.app.string());
    if (refuse) {
      ASSERT_FALSE(r.ok());
      // A refused request leaves the installed bundle where it was, and the check after the
      // branches shows that the unpacked one is cleaned up as well.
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
  // Only making a folder beside the bundle is refused; plain moves would work. The one runner call
  // checked below shows that this refusal alone is enough to need the administrator step.
  ops.temp_beside = EACCES;
  FakeRunner runner;
  InstallEnvironment env;
  env.file_ops = &ops;
  env.privileged = &runner;
  // The system's temporary folder of this test alone.
  TempDir system_temp;
  // Set for this one call and unset before the first check on the result, since a failing ASSERT
  // returns early and would leave the variable to later tests.
  ASSERT_EQ(::setenv("TMPDIR", system_temp.path().c_str(), 1), 0);
  auto r = install_update_archive(b.app, as_bytes(archive), env);
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(runner.calls.size(), 1u);
  expect_new_bundle(b);
  EXPECT_EQ(names(b.root.path()), (std::set<std::string>{"folian"}));
  // Argument 5 is the unpacked bundle's folder, which must lie directly in the temporary folder
  // set above.
  EXPECT_EQ(fs::path(runner.calls[0][5]).parent_path(), system_temp.path());  // unpacked there
  EXPECT_TRUE(fs::is_empty(system_temp.path()));  // and removed
}

TEST(UpdateInstall, TheSwapScriptRestoresWhenTheNewBundleCannotMove) {
  // Run the real script with a "new bundle" that does not exist: the move into
  // place fails, and the old bundle must be back where it was.
  Bundle b;
  fs::path aside = b.root.path() / ".folian-previous-test";
  // The arguments are the installed bundle, the new one and the place to put the old one aside. As
  // "missing" does not exist, the second move fails after the first has succeeded.
  auto argv = folian::updater::privileged_swap_command(b.app, b.root.path() / "missing", aside);
  EXPECT_FALSE(folian::updater::run_and_wait(argv).ok());
  expect_old_bundle(b);
  // The old bundle was moved back rather than copied, so the name it had in between is gone.
  EXPECT_FALSE(fs::exists(aside));
  // Paths with shell characters are taken literally.
  TempDir odd;
  // Spaces, quotes, a semicolon and a command substitution in one name: pasted into the script's
  // text it would split or run, while as an argument it stays one path.
  fs::path dest = odd.path() / "a b;$(touch pwned)'\"";
  write_file(dest / "f", "old");
  fs::path incoming = odd.path() / "new `x`";
  write_file(incoming / "f", "new");
  ASSERT_TRUE(folian::updater::run_and_wait(
                  folian::updater::privileged_swap_command(dest, incoming, odd.path() / ".folian-previous-x"))
                  .ok());
  EXPECT_EQ(read_file(dest / "f"), "new");
  // After a successful swap both the incoming folder and the one set aside are gone.
  EXPECT_EQ(names(odd.path()), (std::set<std::string>{dest.filename().string()}));
}

}  // namespace
