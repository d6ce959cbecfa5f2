// A file scope of its own, which the built-in tables never have: a folder
// allowed and one file in it denied. The denied file stays out of reach for
// reading, for writing, and after the user picked it (or its folder) in a
// dialog; its neighbours stay usable.
#include <gtest/gtest.h>

#include <fstream>

#include "config/access/authority.h"
#include "services/dialog/dialog_service.h"
#include "services/fs/fs_service.h"
#include "test_app.h"

namespace folian {
namespace {

using testing::fs::path;
using testing::reply_text;

// Resolves access tables from one hand-made capability, builds an app on the headless platform
// around them, and drives its file and dialog services with direct invocations. Both services
// share that app, so whatever a dialog pick does to file access shows up in the reads and writes
// that follow it. Requests pass through call(), which keeps the platform's queue moving on the
// test thread until the reply arrives. Verdicts come from the reply's kind or exact text, and
// finally from the bytes on disk.
class ScopeDenyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::test_root() / "scoped" / "books";
    // The test root is shared by the whole binary, so leftovers such as new.txt have to go before
    // each set-up.
    std::filesystem::remove_all(folder_.parent_path());
    std::filesystem::create_directories(folder_);
    std::ofstream(secret()) << "secret";
    std::ofstream(folder_ / "open.txt") << "open";

    auto catalogue = access::builtin_catalogue();
    ASSERT_TRUE(catalogue.ok()) << catalogue.error();
    access::CapabilityRecord cap;
    cap.identifier = "t";
    cap.local = true;
    cap.windows = {"*"};
    // The first two entries name the commands and carry no paths; the third holds the allowed
    // list, then the denied one. secret.txt matches both lists, so its refusal depends on the
    // denial outranking the folder pattern.
    cap.permissions = {{"fs:allow-read-file", {}, {}},
                       {"fs:allow-write-file", {}, {}},
                       {"fs:scope", access::ScopeValueList{{{"path", folder_.string() + "/**"}}},
                        access::ScopeValueList{{{"path", secret().string()}}}}};
    auto tables = access::resolve_tables({cap}, *catalogue);
    ASSERT_TRUE(tables.ok()) << tables.error();
    ApplicationContext ctx = testing::test_context();
    // Replaces the authority that test_context() put in. The catalogue is moved from here, so the
    // tables must be resolved before this line.
    ctx.access = std::make_shared<access::AccessAuthority>(std::move(*catalogue), std::move(*tables));

    Builder b;
    auto fs = std::make_unique<FsService>();
    // Taken before the move, which leaves the local pointer null.
    fs_ = fs.get();
    b.add_service(std::move(fs));
    auto dialog = make_dialog_service();
    dialog_ = dialog.get();
    b.add_service(std::move(dialog));
    auto built = b.build(std::move(ctx), platform_);
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = std::move(built).value();
  }
  // Ends the app while the platform it was built on still exists.
  void TearDown() override { app_.reset(); }

  path secret() const { return folder_ / "secret.txt"; }

  // Calls a command of `service`; the main thread shows the dialogs it posts.
  CommandReply call(PageService& service, const std::string& command, std::variant<Json, Bytes> body,
                    HeaderList headers = {}) {
    testing::PendingCall pending;
    Invocation inv;
    inv.command = command;
    inv.key = "plugin:" + std::string(service.name()) + "|" + command;
    inv.body = std::move(body);
    inv.headers = std::move(headers);
    inv.reply = Responder([p = pending.promise](CommandReply r) { p->set_value(std::move(r)); });
    pending.handled = service.handle(*app_, inv);
    EXPECT_TRUE(pending.handled) << command;
    // A zero wait only polls. Draining runs the work posted to this thread, and the short wait
    // afterwards lets a reply from elsewhere arrive without a busy loop.
    while (pending.future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      platform_.drain();
      pending.future.wait_for(std::chrono::milliseconds(5));
    }
    return pending.future.get();
  }
  CommandReply read(const path& p) { return call(*fs_, "read_file", Json{{"path", p.string()}}); }
  // Unlike a read, the body is the raw file content, so the path travels in a header.
  CommandReply write(const path& p, const std::string& text) {
    return call(*fs_, "write_file", Bytes(text.begin(), text.end()), {{"path", p.string()}});
  }
  // Reads the disk directly, past the services and their scope.
  static std::string content(const path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  path folder_;
  platform::HeadlessPlatform platform_;
  std::unique_ptr<App> app_;
  FsService* fs_ = nullptr;
  PageService* dialog_ = nullptr;
};

TEST_F(ScopeDenyTest, TheDeniedFileIsRefusedWhereItsFolderIsAllowed) {
  const std::string refused = "forbidden path: " + secret().string();
  // Shows that the folder's allowance works, so the refusals below cannot come from a missing
  // permission.
  auto neighbour = read(folder_ / "open.txt");
  ASSERT_EQ(neighbour.kind, CommandReply::Kind::bytes) << reply_text(neighbour);

  EXPECT_EQ(reply_text(read(secret())), refused) << "read";
  EXPECT_EQ(reply_text(write(secret(), "overwritten")), refused) << "write";
  auto beside = write(folder_ / "new.txt", "new");
  EXPECT_EQ(beside.kind, CommandReply::Kind::json) << reply_text(beside);

  // Picked in a dialog, by itself and with its folder: still refused.
  platform_.queue_file_answer(std::vector<std::string>{secret()});
  // Matching the reply to the path as quoted JSON proves the pick really happened before access is
  // tried again.
  ASSERT_EQ(call(*dialog_, "open", Json{{"options", Json::object()}}).json_text, Json(secret().string()).dump());
  platform_.queue_file_answer(std::vector<std::string>{folder_});
  call(*dialog_, "open", Json{{"options", {{"directory", true}, {"recursive", true}}}});
  EXPECT_EQ(reply_text(read(secret())), refused) << "read after the dialog";
  EXPECT_EQ(reply_text(write(secret(), "overwritten")), refused) << "write after the dialog";
  // A write that truncated the file before being refused would show here.
  EXPECT_EQ(content(secret()), "secret");
}

}  // namespace
}  // namespace folian
