// The set-up hook, the main window's settings and policy, and the menu, on the
// headless platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "framework/builder.h"
#include "framework/fatal.h"
#include "framework/names.h"
#include "main/menu.h"
#include "main/port.h"
#include "main/setup.h"
#include "main/update.h"
#include "platform/headless/headless.h"
#include "platform/system.h"
#include "support/file_lock.h"
#include "tests/unit/common/fifo_reader.h"
#include "tests/unit/host/test_root.h"

namespace folian {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

// The version is optional and a missing one is written as "Unknown". The OS version is a plain
// string that is copied as given, so its own "Unknown" goes straight through.
TEST(UserAgent, ComposedFromVersionAndOsFacts) {
  EXPECT_EQ(compose_user_agent("0.1.3816", "linux", "12.0.0", "linux", "x86_64"),
            "FolianDesktop/0.1.3816 linux 12.0.0 linux_x86_64");
  EXPECT_EQ(compose_user_agent(std::nullopt, "linux", "12.0.0", "linux", "x86_64"),
            "FolianDesktop/Unknown linux 12.0.0 linux_x86_64");
  EXPECT_EQ(compose_user_agent("0.1.3816", "linux", "Unknown", "linux", "x86_64"),
            "FolianDesktop/0.1.3816 linux Unknown linux_x86_64");
}

TEST(OsFacts, VersionFromOsRelease) {
  EXPECT_EQ(platform::os_version_from_release("NAME=x\nVERSION_ID=\"12\"\n"), "12.0.0");
  EXPECT_EQ(platform::os_version_from_release("VERSION_ID=22.04\n"), "22.4.0");
  EXPECT_EQ(platform::os_version_from_release("VERSION_ID='1.2.3.4'"), "1.2.3");
  EXPECT_EQ(platform::os_version_from_release("NAME=rolling\n"), "Unknown");
  EXPECT_EQ(platform::os_version_from_release("VERSION_ID=\"\"\n"), "Unknown");
}

// Only the URL's host decides: letter case in the URL, the scheme, the port and the path make no
// difference.
TEST(NewWindowPolicy, OnlyTheSignInHostByteForByte) {
  const std::string host = "login.pagemoth.io";
  struct Case {
    const char* url;
    platform::NewWindowDecision expected;
  };
  using D = platform::NewWindowDecision;
  // The near misses each defeat a looser comparison: "xlogin.pagemoth.io" would pass an ends-with
  // test and "login.pagemoth.io.evil.example" a starts-with test. The last four have no host at
  // all and are denied, not treated as errors.
  const Case cases[] = {
      {"https://login.pagemoth.io/oauth?x=1", D::allow},
      {"https://LOGIN.Pagemoth.IO/", D::allow},
      {"http://login.pagemoth.io:8443/a", D::allow},
      {"https://evil-login.pagemoth.io/", D::deny},
      {"https://xlogin.pagemoth.io/", D::deny},
      {"https://login.pagemoth.io.evil.example/", D::deny},
      {"https://example.com/", D::deny},
      {"about:blank", D::deny},
      {"data:text/html,hi", D::deny},
      {"/local/path", D::deny},
      {"", D::deny},
  };
  for (const auto& c : cases) EXPECT_EQ(new_window_policy(c.url, host), c.expected) << c.url;
}

platform::MenuItem submenu(std::string label) {
  platform::MenuItem m;
  m.kind = platform::MenuItem::Kind::submenu;
  m.label = std::move(label);
  return m;
}

// The result points into the vector passed in, or is null when nothing matches. Items 0 (wrong
// kind) and 1 (wrong case) are passed over, and of the two matches at 2 and 3 the earlier one
// wins.
TEST(FindViewSubmenu, FirstSubmenuLabelledExactlyView) {
  std::vector<platform::MenuItem> items;
  platform::MenuItem plain;
  plain.label = "View";  // a plain item, not a submenu
  items.push_back(plain);
  items.push_back(submenu("view"));
  EXPECT_EQ(find_view_submenu(items), nullptr);
  items.push_back(submenu("View"));
  items.push_back(submenu("View"));
  EXPECT_EQ(find_view_submenu(items), &items[2]);
}

// Clears the folders around each test but builds no application: each test makes its own platform
// and App from context(), so it can plant files or change the configuration first.
class SetupAppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The port outlives a single test, so it is set once for the suite and only if nothing has set
    // it yet. The main window's address is built from it.
    if (!LOCALHOST_PORT.get()) LOCALHOST_PORT.set(15555);
  }
  void SetUp() override {
    root_ = host_testing::test_root() / "setup";
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The cache folder lies outside root_, so it needs its own removal. Tests start without one,
    // and those that plant files in it create it first.
    fs::remove_all(cache());
  }
  void TearDown() override {
    fs::remove_all(root_);
    fs::remove_all(cache());
  }

  // The application's cache folder.
  static fs::path cache() { return host_testing::test_root() / "cache" / "test.folian.setup"; }

  ApplicationContext context() {
    ApplicationContext c;
    c.config.product_name = "Folian";
    c.config.version = "0.1.3816";
    // Must stay equal to the last part of cache(): the application finds its cache folder by this
    // identifier, and the tests plant files there.
    c.config.identifier = "test.folian.setup";
    c.config.sign_in_host = "login.pagemoth.io";
    c.config.help_host = "help.pagemoth.io";
    // A program that does nothing and succeeds, so no test opens a real browser by accident.
    c.config.opener_program = "/bin/true";
    return c;
  }

  fs::path root_;
};

// Flattens one menu level to strings, so that a whole bar can be compared in order with one
// matcher. Nested items are not visited.
std::vector<std::string> labels(const std::vector<platform::MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& m : items) {
    if (m.kind == platform::MenuItem::Kind::separator) out.push_back("-");
    else if (m.kind == platform::MenuItem::Kind::standard) out.push_back("std" + std::to_string(int(m.standard)));
    else out.push_back(m.label);
  }
  return out;
}

TEST_F(SetupAppTest, DeletesTheStaleArchiveOpensMainAndExtendsTheMenu) {
  fs::create_directories(cache());
  auto stale = cache() / "pending-update.tar.gz";
  std::ofstream(stale) << "old";
  // and what a write stopped half-way left
  auto partial = cache() / "pending-update.tar.gz.partial";
  std::ofstream(partial) << "half";

  platform::HeadlessPlatform platform;
  Builder b;
  auto app = b.build(context(), platform);
  ASSERT_TRUE(app.ok());
  // No main loop runs here, so the clean-up, the window and the menu must all be finished when
  // this returns.
  ASSERT_TRUE(setup_app(*app.value()).ok());

  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(partial));
  ASSERT_EQ(platform.created_windows().size(), 1u);
  const auto& w = platform.created_windows()[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "http://localhost:15555/");
  EXPECT_EQ(w.title, "Pagemoth Folian");
  EXPECT_EQ(w.inner_size.width, 1920);
  EXPECT_EQ(w.inner_size.height, 1080);
  EXPECT_FALSE(w.drag_drop);
  // The OS version in the middle depends on the machine running the test, so only the two ends are
  // compared.
  EXPECT_TRUE(w.user_agent.starts_with("FolianDesktop/0.1.3816 linux "));
  EXPECT_TRUE(w.user_agent.ends_with(" linux_x86_64"));
  ASSERT_TRUE(w.new_window_policy);
  EXPECT_EQ(w.new_window_policy("https://login.pagemoth.io/"), platform::NewWindowDecision::allow);
  EXPECT_EQ(w.new_window_policy("https://pagemoth.io/"), platform::NewWindowDecision::deny);

  auto menu = platform.menu().value();
  // This order also fixes the indexes used below: 0 is the application menu, 3 View, 5 Help, 6
  // Navigation and 7 Developer.
  EXPECT_THAT(labels(menu.items), ElementsAre("Folian", "File", "Edit", "View", "Window", "Help", "Navigation",
                                              "Developer"));
  auto& app_menu = menu.items[0].items;
  ASSERT_GE(app_menu.size(), 2u);
  EXPECT_EQ(app_menu[0].standard, platform::StandardItem::about);
  EXPECT_EQ(app_menu[1].id, "check_for_updates");
  EXPECT_EQ(app_menu[1].label, "Check for Updates");
  EXPECT_EQ(menu.items[3].items[0].id, "reload");
  EXPECT_EQ(menu.items[3].items[0].accelerator, "CmdOrControl+R");
  EXPECT_EQ(menu.items[3].items[1].standard, platform::StandardItem::fullscreen);
  ASSERT_EQ(menu.items[5].items.size(), 2u);
  // The ids are what handle_help_items is given, so they must match its names exactly, the space
  // included; the label may differ, as it does for "FAQ".
  EXPECT_EQ(menu.items[5].items[0].id, "Getting Started");
  EXPECT_EQ(menu.items[5].items[1].id, "FAQ");
  EXPECT_EQ(menu.items[5].items[1].label, "Frequently Asked Questions");
  EXPECT_EQ(menu.items[6].items[0].accelerator, "CmdOrControl+[");
  EXPECT_EQ(menu.items[6].items[1].accelerator, "CmdOrControl+]");
  EXPECT_EQ(menu.items[7].items[0].id, "open_web_inspector");
  EXPECT_EQ(menu.items[7].items[0].accelerator, "F12");
}

// Whatever stands at the staging paths goes (a folder the page made too, a
// link without what it names), unless a live instance holds the staging lock:
// a launch while another instance's exit installs leaves its archive alone.
TEST_F(SetupAppTest, RemovesWhatStandsAtTheStagingPathsUnlessALiveInstanceStaged) {
  fs::path outside = root_ / "precious.txt";
  // Each entry needs a different kind of care: the folder is not empty, so a plain unlink fails;
  // the link must be removed without touching its target; the suffixed names must be found by
  // their prefix; other.json must survive.
  auto plant = [&] {
    fs::create_directories(cache() / "pending-update.tar.gz" / "made-by-the-page");
    fs::create_symlink(outside, cache() / "pending-update.tar.gz.partial");
    std::ofstream(cache() / "pending-update.tar.gz.partial-Ab12Cd") << "half";
    // Opening a FIFO to read blocks until a writer comes, so a clean-up that opened what it finds
    // would hang here.
    ASSERT_EQ(::mkfifo((cache() / "pending-update.tar.gz.partial-FIFO00").c_str(), 0600), 0);
    std::ofstream(cache() / "other.json") << "not staging";
  };
  std::ofstream(outside) << "outside";
  for (bool live : {false, true}) {
    fs::remove_all(cache());
    fs::create_directories(cache());
    plant();
    // Declared outside the if, so that the lock is still held while setup_app runs.
    FileLock other;
    if (live) {
      auto lock = FileLock::open((cache() / kStagingLock).string());
      ASSERT_TRUE(lock.ok());
      other = std::move(lock).value();
      // A shared hold is enough to stop the clean-up, and it is the kind of hold a staging
      // instance keeps.
      ASSERT_TRUE(other.try_lock(FileLock::Mode::shared));
    }
    platform::HeadlessPlatform platform;
    Builder b;
    auto app = b.build(context(), platform);
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(setup_app(*app.value()).ok());
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(cache())) left.insert(e.path().filename().string());
    if (live) {
      EXPECT_EQ(left, (std::set<std::string>{"pending-update.tar.gz", "pending-update.tar.gz.partial",
                                             "pending-update.tar.gz.partial-Ab12Cd",
                                             "pending-update.tar.gz.partial-FIFO00", "other.json", kStagingLock}));
    } else {
      // The lock file was not planted in this round: setup_app made it while taking the lock, and
      // leaves it behind.
      EXPECT_EQ(left, (std::set<std::string>{"other.json", kStagingLock}));
    }
    // Checked in both rounds, since removing the link must never reach the file it names.
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside");
  }
}

// An installed copy: start-up goes on through "current" (so a relaunch after an
// update starts the update) and removes what a stopped installation left in
// the home, unless an installation holds the home's lock.
TEST_F(SetupAppTest, AnInstalledCopyRunsOnThroughCurrentAndItsHomeIsTidied) {
  // The executable path is shared by the whole process, so it is put back for the tests that
  // follow.
  const std::string saved = platform::executable_path();
  fs::path home = root_ / "lib" / "test.folian.setup";
  fs::create_directories(home / "app-installed");
  std::ofstream(home / "app-installed" / ".folian-bundle") << "test.folian.setup\nversion=0.1.3816\n";
  std::ofstream(home / "app-installed" / "folian") << "exe";
  // Both links are relative and resolve inside home: folian leads to current/folian, and that to
  // app-installed/folian.
  fs::create_directory_symlink("app-installed", home / "current");
  fs::create_symlink("current/folian", home / "folian");
  std::ofstream(home / ".folian-install.lock");
  // The round with the lock held leaves both folders in place; create_directories accepts existing
  // folders, so the second round starts from the same state.
  for (bool live : {true, false}) {
    fs::create_directories(home / ".folian-incoming-abc123");
    // Looks like an installed version, but "current" does not lead to it; app-installed, which it
    // does lead to, must survive both rounds.
    fs::create_directories(home / "app-abc123");
    FileLock other;
    if (live) {
      auto lock = FileLock::open((home / ".folian-install.lock").string());
      ASSERT_TRUE(lock.ok());
      other = std::move(lock).value();
      ASSERT_TRUE(other.try_lock(FileLock::Mode::exclusive));
    }
    // The path the system reports for the running executable: the copy's own.
    platform::set_executable_path((home / "app-installed" / "folian").string());
    platform::HeadlessPlatform platform;
    Builder b;
    auto app = b.build(context(), platform);
    ASSERT_TRUE(app.ok());
    auto r = setup_app(*app.value());
    std::string now = platform::executable_path();
    // Restored before the result is asserted, because a failed ASSERT leaves the test at once and
    // would skip this.
    platform::set_executable_path(saved);
    ASSERT_TRUE(r.ok());
    // Compared as text: resolving the links would give app-installed again and hide the
    // difference.
    EXPECT_EQ(now, (home / "current" / "folian").string());
    EXPECT_EQ(fs::exists(home / ".folian-incoming-abc123"), live) << live;
    EXPECT_EQ(fs::exists(home / "app-abc123"), live) << live;
    EXPECT_TRUE(fs::exists(home / "app-installed" / "folian")) << live;
  }
}

TEST_F(SetupAppTest, WithoutACacheFolderTheWindowStillOpens) {
  // A plain file where the cache folder would be: no folder can be made there.
  fs::create_directories(cache().parent_path());
  // setup_app must still succeed: the cache folder serves staging only, and its absence may not
  // keep the window from opening.
  std::ofstream(cache()) << "not a folder";
  platform::HeadlessPlatform platform;
  Builder b;
  auto app = b.build(context(), platform);
  ASSERT_TRUE(setup_app(*app.value()).ok());
  EXPECT_EQ(platform.created_windows().size(), 1u);
}

TEST_F(SetupAppTest, MenuActionsDriveTheMainWebView) {
  platform::HeadlessPlatform platform;
  Builder b;
  auto app = b.build(context(), platform);
  App& a = *app.value();
  ASSERT_TRUE(setup_app(a).ok());
  auto* view = platform.webview("main");
  handle_reload_item(a, "reload");
  EXPECT_EQ(view->reloads(), 1);
  handle_history_items(a, "go_back");
  handle_history_items(a, "go_forward");
  // An id the handler does not know is ignored, so just two scripts are evaluated below.
  handle_history_items(a, "go_sideways");
  EXPECT_THAT(view->evaluated(), ElementsAre("history.back()", "history.forward()"));
  // The same item toggles: the first call opens the inspector, the second closes it.
  handle_inspector_item(a, "open_web_inspector");
  EXPECT_TRUE(view->inspector_open().value());
  handle_inspector_item(a, "open_web_inspector");
  EXPECT_FALSE(view->inspector_open().value());
  // ids match exactly
  handle_reload_item(a, "Reload");
  EXPECT_EQ(view->reloads(), 1);
}

// setup_app is not called, so there is no "main" window. The ids are valid ones, which takes each
// handler as far as looking for it.
TEST_F(SetupAppTest, MenuActionsWithoutTheMainWindowAreFatal) {
  platform::HeadlessPlatform platform;
  Builder b;
  auto app = b.build(context(), platform);
  EXPECT_THROW(handle_reload_item(*app.value(), "reload"), FatalStop);
  EXPECT_THROW(handle_history_items(*app.value(), "go_back"), FatalStop);
}

TEST_F(SetupAppTest, HelpItemsStartTheOpenerWithTheAddress) {
  folian::testing::FifoReader out(root_ / "opened");
  auto stub = root_ / "opener.sh";
  // Prints each argument on a line of its own, so the first line read back is the first argument,
  // the address.
  std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << out.path().string() << "\n";
  fs::permissions(stub, fs::perms::owner_all);
  auto ctx = context();
  ctx.config.opener_program = stub.string();
  platform::HeadlessPlatform platform;
  Builder b;
  auto app = b.build(std::move(ctx), platform);
  handle_help_items(*app.value(), "FAQ");
  auto written = out.read_all();
  ASSERT_TRUE(written) << "the opener wrote nothing";
  std::string line = written->substr(0, written->find('\n'));
  EXPECT_EQ(line, "https://help.pagemoth.io/p/f8c0f71c-fe5f-4025-af57-f9f65c53fed7/");
  EXPECT_EQ(line.size(), 64u);

  auto broken = context();
  broken.config.opener_program = (root_ / "missing-opener").string();
  platform::HeadlessPlatform p2;
  Builder b2;
  auto app2 = b2.build(std::move(broken), p2);
  try {
    handle_help_items(*app2.value(), "Getting Started");
    FAIL();
  } catch (const FatalStop& stop) {
    // Only the prefix is fixed; the rest tells why the program could not be started.
    EXPECT_THAT(stop.what(), ::testing::StartsWith("Couldn't open link: "));
  }
}

TEST(ExtendMenu, HelpThatIsNotASubmenuAndMissingViewAreFatal) {
  platform::HeadlessPlatform platform;
  ApplicationContext c;
  c.config.product_name = "Folian";
  c.config.identifier = "test.folian.menu";
  Builder b;
  auto app = b.build(c, platform);
  // Building the App has already set the default menu, so the test reads it back, alters it and
  // sets it again before calling extend_menu.
  platform::Menu menu = platform.menu().value();
  for (auto& m : menu.items)
    if (m.id == kHelpMenuId) m.kind = platform::MenuItem::Kind::item;
  platform.set_menu(menu);
  try {
    (void)extend_menu(*app.value());
    FAIL();
  } catch (const FatalStop& s) {
    EXPECT_STREQ(s.what(), "not a submenu");
  }
  // Starts from a fresh default menu, where Help is a submenu again, so the renamed View is the
  // only thing wrong.
  menu = default_menu("Folian");
  menu.items[3].label = "view";
  platform.set_menu(menu);
  try {
    (void)extend_menu(*app.value());
    FAIL();
  } catch (const FatalStop& s) {
    EXPECT_STREQ(s.what(), "View menu not found");
  }
}

}  // namespace
}  // namespace folian
