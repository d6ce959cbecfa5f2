// The dialog service on the headless platform: which alert each call shows,
// what it answers, and what a file panel's choice lets the file service do.
#include <gtest/gtest.h>

#include <fstream>

#include "services/dialog/dialog_service.h"
#include "services/fs/fs_service.h"
#include "test_app.h"

namespace folian {
namespace {

using platform::MessageButtons;
using platform::MessageLevel;
using testing::fs::path;
using testing::reply_text;
using testing::start_call;

// Builds an app from the real file and dialog services on a headless platform that stands in for
// the user. A test queues the user's answer on platform_, runs a command through call(), then
// checks both the reply and the dialog the platform recorded. The file service is there because a
// picked path changes what it permits, which the later tests observe through fs_. Files live under
// root_, which is emptied before and after the build of each test's app only by SetUp, so a test
// may leave its files behind.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::test_root() / "dialog";
    path_remove_all(root_);
    std::filesystem::create_directories(root_);
    Builder b;
    auto fs = std::make_unique<FsService>();
    // The raw pointer is taken before the unique_ptr is moved into the builder. Moving the owner
    // does not move the object, so fs_ stays valid for as long as the service lives; dialog_ is
    // obtained the same way.
    fs_ = fs.get();
    b.add_service(std::move(fs));
    auto dialog = make_dialog_service();
    dialog_ = dialog.get();
    b.add_service(std::move(dialog));
    auto built = b.build(testing::test_context(), platform_);
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = std::move(built).value();
  }
  void TearDown() override { app_.reset(); }

  static void path_remove_all(const path& p) { std::filesystem::remove_all(p); }

  // Calls a command of `service`; the main thread shows the dialogs it posts.
  CommandReply call(PageService& service, const std::string& command, Json body) {
    auto pending = start_call(*app_, service, command, std::move(body));
    EXPECT_TRUE(pending.handled) << command;
    // This thread plays the main thread, so it must not simply block on the future: the dialog is
    // shown by work that drain() runs here, and the reply would never come. Each round polls
    // without waiting, drains, then waits up to 5 ms so that the loop does not spin. It ends only
    // when the reply is ready.
    while (pending.future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      platform_.drain();
      pending.future.wait_for(std::chrono::milliseconds(5));
    }
    return pending.future.get();
  }
  CommandReply call(const std::string& command, Json body) { return call(*dialog_, command, std::move(body)); }

  // Creates missing parent folders and replaces existing content. It returns the path so that a
  // test can name and create a file in one expression.
  path write_file(const path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p;
  }

  path root_;
  // Declared before app_, so it is destroyed after it; the app is built on this platform and must
  // not outlive it. TearDown keeps the same order by ending the app first.
  platform::HeadlessPlatform platform_;
  std::unique_ptr<App> app_;
  FsService* fs_ = nullptr;
  PageService* dialog_ = nullptr;
};

// Without labels each command uses a standard button set and the recorded labels are empty. One
// custom label on ask or confirm switches to ok_cancel_custom, and the other label is filled with
// that command's default: ask with yesButtonLabel "Sure" records "Sure" and "No". A null title or
// kind counts as absent.
TEST_F(DialogTest, AlertButtonsTitleAndKind) {
  struct Case {
    const char* command;
    Json args;
    MessageButtons buttons;
    std::string ok_label, cancel_label;
    std::string title;
    MessageLevel level;
  };
  const Case cases[] = {
      {"message", {{"message", "m"}}, MessageButtons::ok, "", "", "Folian", MessageLevel::info},
      {"message", {{"message", "m"}, {"okButtonLabel", "Got it"}, {"title", "T"}}, MessageButtons::ok_custom,
       "Got it", "", "T", MessageLevel::info},
      {"ask", {{"message", "m"}}, MessageButtons::yes_no, "", "", "Folian", MessageLevel::info},
      {"ask", {{"message", "m"}, {"yesButtonLabel", "Sure"}}, MessageButtons::ok_cancel_custom, "Sure", "No",
       "Folian", MessageLevel::info},
      {"ask", {{"message", "m"}, {"noButtonLabel", "Never"}}, MessageButtons::ok_cancel_custom, "Yes", "Never",
       "Folian", MessageLevel::info},
      {"ask", {{"message", "m"}, {"yesButtonLabel", "A"}, {"noButtonLabel", "B"}}, MessageButtons::ok_cancel_custom,
       "A", "B", "Folian", MessageLevel::info},
      {"confirm", {{"message", "m"}}, MessageButtons::ok_cancel, "", "", "Folian", MessageLevel::info},
      {"confirm", {{"message", "m"}, {"okButtonLabel", "Delete"}}, MessageButtons::ok_cancel_custom, "Delete",
       "Cancel", "Folian", MessageLevel::info},
      {"confirm", {{"message", "m"}, {"cancelButtonLabel", "Keep"}}, MessageButtons::ok_cancel_custom, "Ok", "Keep",
       "Folian", MessageLevel::info},
      // the kind is read lower-cased; anything else is information
      {"message", {{"message", "m"}, {"kind", "ERROR"}}, MessageButtons::ok, "", "", "Folian", MessageLevel::error},
      {"confirm", {{"message", "m"}, {"kind", "Warning"}}, MessageButtons::ok_cancel, "", "", "Folian",
       MessageLevel::warning},
      {"ask", {{"message", "m"}, {"kind", "fatal"}}, MessageButtons::yes_no, "", "", "Folian", MessageLevel::info},
      {"message", {{"message", "m"}, {"kind", nullptr}, {"title", nullptr}}, MessageButtons::ok, "", "", "Folian",
       MessageLevel::info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto r = call(c.command, c.args);
    ASSERT_EQ(r.kind, CommandReply::Kind::json) << reply_text(r);
    ASSERT_FALSE(platform_.shown_message_dialogs().empty());
    // The platform's record grows from case to case, so the last entry is the one this call
    // showed.
    const auto& shown = platform_.shown_message_dialogs().back();
    EXPECT_EQ(shown.message, "m");
    EXPECT_EQ(shown.buttons, c.buttons);
    EXPECT_EQ(shown.ok_label, c.ok_label);
    EXPECT_EQ(shown.cancel_label, c.cancel_label);
    EXPECT_EQ(shown.title, c.title);
    EXPECT_EQ(shown.level, c.level);
  }
}

TEST_F(DialogTest, AnswersTheFirstButton) {
  for (const char* command : {"message", "ask", "confirm"}) {
    for (bool first : {true, false}) {
      // Queued before the call, because the dialog is shown and answered while call() is still
      // draining. True stands for the first button, whichever label it carries, and comes back as
      // the JSON text true.
      platform_.queue_message_answer(first);
      auto r = call(command, {{"message", "m"}});
      EXPECT_EQ(r.json_text, first ? "true" : "false") << command;
    }
  }
}

// Arguments are rejected before a dialog is shown. An error inside the options object is still
// reported under the argument `options`: a filter without a name gives "missing field `name`"
// there.
TEST_F(DialogTest, MalformedArgumentsShowNothing) {
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"message", Json::object(), "invalid args `message` for command `message`: command message missing required key message"},
      {"confirm", {{"message", 3}}, "invalid args `message` for command `confirm`: invalid type: integer `3`, expected a string"},
      {"ask", {{"message", "m"}, {"kind", 1}}, "invalid args `kind` for command `ask`: invalid type: integer `1`, expected a string"},
      {"open", Json::object(), "invalid args `options` for command `open`: command open missing required key options"},
      {"open", {{"options", {{"multiple", "yes"}}}},
       "invalid args `options` for command `open`: invalid type: string \"yes\", expected a boolean"},
      {"save", {{"options", {{"filters", {{{"extensions", {"pdf"}}}}}}}},
       "invalid args `options` for command `save`: missing field `name`"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    EXPECT_EQ(r.kind, CommandReply::Kind::failure) << c.args.dump();
    EXPECT_EQ(reply_text(r), c.error);
  }
  // Checked after the loop, so a dialog shown by any one of the cases fails the test.
  EXPECT_TRUE(platform_.shown_message_dialogs().empty());
  EXPECT_TRUE(platform_.shown_file_dialogs().empty());
}

// For open, directory and multiple together select one of four modes; save ignores multiple and
// answers with a single string. The answer's shape follows the request and not the number of
// picks: with multiple, one chosen file still comes back as an array of one. A cancelled panel
// answers null in either shape.
TEST_F(DialogTest, FilePanelKindsAndAnswers) {
  using Mode = platform::FileDialog::Mode;
  path a = write_file(root_ / "a.pdf", "a"), b = write_file(root_ / "b.pdf", "b");
  struct Case {
    const char* command;
    Json options;
    // No value means the user cancelled the panel.
    std::optional<std::vector<std::string>> chosen;
    Mode mode;
    std::string answer;
  };
  const Case cases[] = {
      {"open", Json::object(), std::vector<std::string>{a}, Mode::open_file, Json(a.string()).dump()},
      {"open", {{"multiple", true}}, std::vector<std::string>{a, b}, Mode::open_files, Json({a, b}).dump()},
      {"open", {{"multiple", true}}, std::vector<std::string>{a}, Mode::open_files, Json({a}).dump()},
      {"open", {{"directory", true}}, std::vector<std::string>{root_}, Mode::open_folder, Json(root_.string()).dump()},
      {"open", {{"directory", true}, {"multiple", true}}, std::vector<std::string>{root_}, Mode::open_folders,
       Json({root_}).dump()},
      {"open", Json::object(), std::nullopt, Mode::open_file, "null"},
      {"open", {{"multiple", true}}, std::nullopt, Mode::open_files, "null"},
      {"save", {{"multiple", true}}, std::vector<std::string>{(root_ / "new.pdf").string()}, Mode::save_file,
       Json((root_ / "new.pdf").string()).dump()},
      {"save", Json::object(), std::nullopt, Mode::save_file, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.options.dump());
    platform_.queue_file_answer(c.chosen);
    auto r = call(c.command, {{"options", c.options}});
    ASSERT_EQ(r.kind, CommandReply::Kind::json) << reply_text(r);
    EXPECT_EQ(r.json_text, c.answer);
    EXPECT_EQ(platform_.shown_file_dialogs().back().mode, c.mode);
  }
}

TEST_F(DialogTest, PanelSettingsReachThePlatform) {
  // A cancelled panel is enough here, since the settings are recorded when it is shown and the
  // reply is not examined.
  platform_.queue_file_answer(std::nullopt);
  call("save", {{"options",
                 {{"title", "Export"},
                  {"defaultPath", "/tmp/book.pdf"},
                  {"canCreateDirectories", false},
                  {"filters", {{{"name", "PDF"}, {"extensions", {"pdf", "PDF"}}}, {{"name", "All"}, {"extensions", {"*"}}}}}}}});
  const auto& d = platform_.shown_file_dialogs().back();
  EXPECT_EQ(d.title, "Export");
  EXPECT_EQ(d.default_path, "/tmp/book.pdf");
  EXPECT_FALSE(d.can_create_folders);
  ASSERT_EQ(d.filters.size(), 2u);
  EXPECT_EQ(d.filters[0].name, "PDF");
  // Both spellings arrive, in the order given: extensions are neither lower-cased nor merged, and
  // "*" below passes through as it is.
  EXPECT_EQ(d.filters[0].extensions, (std::vector<std::string>{"pdf", "PDF"}));
  EXPECT_EQ(d.filters[1].extensions, (std::vector<std::string>{"*"}));
}

// A file outside every permitted folder becomes readable once it was picked;
// its neighbours stay forbidden, even when the picked name holds glob
// characters that would otherwise match them.
TEST_F(DialogTest, PickedFilesBecomeReadableAndNothingElse) {
  // Read as a glob, this name would match the wrong file: [1] takes the "1" of notes1-other.txt
  // and * takes "-other". It would not even match itself, because its own "[" is not a "1". The
  // grant therefore has to treat the name literally.
  path picked = write_file(root_ / "outside" / "notes[1]*.txt", "picked");
  path neighbour = write_file(root_ / "outside" / "notes1-other.txt", "neighbour");
  auto read = [&](const path& p) { return call(*fs_, "read_file", {{"path", p.string()}}); };
  // Shows that the file is forbidden beforehand, so the successful read further down can only come
  // from the pick.
  EXPECT_EQ(reply_text(read(picked)), "forbidden path: " + picked.string());

  platform_.queue_file_answer(std::vector<std::string>{picked});
  ASSERT_EQ(call("open", {{"options", Json::object()}}).json_text, Json(picked.string()).dump());

  auto r = read(picked);
  ASSERT_EQ(r.kind, CommandReply::Kind::bytes) << reply_text(r);
  EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), "picked");
  EXPECT_EQ(reply_text(read(neighbour)), "forbidden path: " + neighbour.string());
}

// Both folders are picked in the same app, with recursive as the only difference in the options.
// The files sit one subfolder down: plain/sub/x.txt stays forbidden although plain itself is
// allowed, while deep/sub/y.txt is allowed. The first grant also has to survive the second pick.
TEST_F(DialogTest, PickedFolderAllowsItsContentOnlyWhenRecursive) {
  path plain = root_ / "plain", deep = root_ / "deep";
  path in_plain = write_file(plain / "sub" / "x.txt", "x"), in_deep = write_file(deep / "sub" / "y.txt", "y");
  platform_.queue_file_answer(std::vector<std::string>{plain});
  call("open", {{"options", {{"directory", true}}}});
  platform_.queue_file_answer(std::vector<std::string>{deep});
  call("open", {{"options", {{"directory", true}, {"recursive", true}}}});

  // The path check is asked directly, so nothing is read and a folder can be tested like a file.
  Invocation probe;
  EXPECT_TRUE(fs_->check(*app_, probe, plain.string()).ok());
  EXPECT_FALSE(fs_->check(*app_, probe, in_plain.string()).ok());
  EXPECT_TRUE(fs_->check(*app_, probe, deep.string()).ok());
  EXPECT_TRUE(fs_->check(*app_, probe, in_deep.string()).ok());
}

// A save target does not exist yet; the file service judges it by the
// canonical path once written, which differs when the folder is a link.
TEST_F(DialogTest, SavedPathIsAllowedThroughALinkedFolder) {
  std::filesystem::create_directories(root_ / "real");
  std::filesystem::create_directory_symlink(root_ / "real", root_ / "link");
  path target = root_ / "link" / "export.pdf";
  platform_.queue_file_answer(std::vector<std::string>{target});
  // The page gets the path as it was picked, through the link, and not the resolved one under
  // real.
  ASSERT_EQ(call("save", {{"options", Json::object()}}).json_text, Json(target.string()).dump());
  // Written only after the pick, so the grant is made while the target is missing and the check
  // runs once it exists. By then the canonical path is real/export.pdf.
  write_file(target, "pdf");
  Invocation probe;
  EXPECT_TRUE(fs_->check(*app_, probe, target.string()).ok());
  // The grant covers the chosen file and does not open the folder behind the link.
  EXPECT_FALSE(fs_->check(*app_, probe, (root_ / "real" / "other.pdf").string()).ok());
}

// In the first four cases the raw path, used as a pattern, would match the other path: * takes
// "c", ? takes "x", [ab] takes "a", and a backslash merely escapes the "s" after it. The last case
// has no special character and checks that a name with a leading dot still matches itself.
TEST(DialogPattern, LiteralPathPatternMatchesOnlyThatPath) {
  struct Case {
    const char* path;
    const char* other;
  };
  const Case cases[] = {{"/a/b*.txt", "/a/bc.txt"}, {"/a/?.md", "/a/x.md"}, {"/a/[ab].md", "/a/a.md"},
                        {"/a/back\\slash", "/a/backslash"}, {"/a/.hidden", "/a/.other"}};
  for (const auto& c : cases) {
    PathGlob glob(literal_path_glob(c.path));
    EXPECT_TRUE(glob.matches(c.path)) << c.path;
    EXPECT_FALSE(glob.matches(c.other)) << c.path;
  }
}

}  // namespace
}  // namespace folian
