// The window-state keeper over the headless platform: the file's format, the
// restore at window-ready, live tracking, and persistence across runs (each run
// is a fresh platform and application over the same folder).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <ostream>

#include "framework/app.h"
#include "framework/builder.h"
#include "platform/headless/headless.h"
#include "services/window_state/window_state_service.h"
#include "tests/unit/common/service_call.h"

namespace folian {

void PrintTo(const SavedWindowState& s, std::ostream* os) {
  *os << "{w " << s.width << " h " << s.height << " x " << s.x << " y " << s.y << " prev " << s.prev_x << ","
      << s.prev_y << (s.maximized ? " max" : "") << (s.visible ? " visible" : " hidden")
      << (s.decorated ? "" : " undecorated") << (s.fullscreen ? " full" : "") << "}";
}

namespace {

namespace fs = std::filesystem;
using platform::HeadlessWindow;
using platform::Position;
using platform::Size;

// GLib reads the XDG folders once per process: one root for the process, and a
// folder of its own for every test through a test-unique identifier.
fs::path test_root() {
  static const fs::path root = [] {
    auto r = fs::temp_directory_path() / ("folian-ws-" + std::to_string(::getpid()));
    ::setenv("HOME", (r / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (r / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (r / "cache").c_str(), 1);
    return r;
  }();
  return root;
}

struct RemoveRoot : ::testing::Environment {
  void TearDown() override { fs::remove_all(test_root()); }
};
const auto* const remove_root = ::testing::AddGlobalTestEnvironment(new RemoveRoot);

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr const char* kMainEntry = R"({
  "main": {
    "width": 800,
    "height": 600,
    "x": -20,
    "y": 50,
    "prev_x": 3,
    "prev_y": 4,
    "maximized": false,
    "visible": true,
    "decorated": true,
    "fullscreen": false
  }
})";

TEST(WindowStateFile, WrittenPrettyWithTheTenKeysInOrder) {
  std::map<std::string, SavedWindowState> table{
      {"main", SavedWindowState{.width = 800, .height = 600, .x = -20, .y = 50, .prev_x = 3, .prev_y = 4}}};
  EXPECT_EQ(serialize_window_states(table), kMainEntry);
  EXPECT_EQ(serialize_window_states({}), "{}");

  std::map<std::string, SavedWindowState> extremes{
      {"main", SavedWindowState{.width = 4294967295u, .height = 1, .x = INT32_MIN, .y = INT32_MAX}},
      {"other", SavedWindowState{.maximized = true, .visible = false, .decorated = false, .fullscreen = true}}};
  auto back = parse_window_states(serialize_window_states(extremes));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), extremes);
}

TEST(WindowStateFile, ReadStrictly) {
  auto with = [](auto change) {
    Json doc = Json::parse(kMainEntry);
    change(doc["main"]);
    return doc.dump();
  };
  const std::string valid = kMainEntry;
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {valid, true},
      {"{}", true},
      {valid + "\n  \t", true},
      {with([](Json& e) { e["extra"] = {{"width", "ignored"}}; }), true},
      {with([](Json& e) { e["width"] = 4294967295u; }), true},
      {with([](Json& e) { e["x"] = INT32_MIN; }), true},
      {with([](Json& e) { e.erase("fullscreen"); }), false},
      {with([](Json& e) { e["width"] = -1; }), false},
      {with([](Json& e) { e["width"] = 4294967296u; }), false},
      {with([](Json& e) { e["width"] = 800.0; }), false},
      {with([](Json& e) { e["x"] = 2147483648u; }), false},
      {with([](Json& e) { e["x"] = -2147483649LL; }), false},
      {with([](Json& e) { e["x"] = "5"; }), false},
      {with([](Json& e) { e["visible"] = 1; }), false},
      {with([](Json& e) { e["prev_y"] = nullptr; }), false},
      {R"({"main": [1, 2]})", false},
      {R"({"main": {"width": 1, "width": 2, "height": 1, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
          "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})",
       false},
      {valid + " x", false},
      {valid + valid, false},
      {"[]", false},
      {"", false},
      {"// note\n{}", false},
  };
  for (const auto& c : cases) {
    auto r = parse_window_states(c.text);
    EXPECT_EQ(r.ok(), c.accepted) << c.text;
  }
}

TEST(WindowStateFile, MonitorTestUsesTheFourCorners) {
  const std::vector<platform::Monitor> left_only{{"left", {0, 0}, {1920, 1200}, 1.0}};
  const std::vector<platform::Monitor> both{{"left", {0, 0}, {1920, 1200}, 1.0},
                                            {"right", {1920, 0}, {1280, 1024}, 1.0}};
  struct Case {
    int x, y;
    unsigned w, h;
    bool on_left, on_both;
  };
  const Case cases[] = {
      {100, 100, 800, 600, true, true},
      {1920, 100, 800, 600, false, true},     // the right edge is outside the left monitor
      {-100, -100, 200, 200, true, true},     // only the bottom-right corner is on a monitor
      {-800, 0, 799, 600, false, false},      // ends one pixel short of the left edge
      {-800, 0, 800, 600, true, true},        // the right corners touch x = 0
      {0, 1200, 800, 600, false, false},      // the bottom edge is outside
      {-10, -10, 4000, 4000, false, false},   // covers the monitors with no corner on one
      {5000, 5000, 800, 600, false, false},
  };
  for (const auto& c : cases) {
    SavedWindowState s{.width = c.w, .height = c.h, .x = c.x, .y = c.y};
    EXPECT_EQ(touches_a_monitor(s, left_only), c.on_left) << c.x << "," << c.y;
    EXPECT_EQ(touches_a_monitor(s, both), c.on_both) << c.x << "," << c.y;
  }
}

class WindowStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    identifier_ = "test.folian.ws" + std::to_string(++counter);
    fs::remove_all(folder());
  }
  void TearDown() override { stop(); }

  fs::path folder() const { return test_root() / "data" / identifier_; }
  fs::path file() const { return folder() / ".window-state.json"; }
  void write_file(const std::string& text) {
    fs::create_directories(folder());
    std::ofstream(file(), std::ios::binary) << text;
  }
  SavedWindowState saved(const std::string& label = "main") {
    auto table = parse_window_states(read_text(file()));
    EXPECT_TRUE(table.ok()) << read_text(file());
    if (!table.ok() || !table.value().count(label)) {
      ADD_FAILURE() << "no entry " << label;
      return {};
    }
    return table.value().at(label);
  }

  // A new run: fresh platform and application; the keeper reads the file as it
  // is now. Window events reach the keeper as the platform reports them.
  void start() {
    stop();
    platform_ = std::make_unique<platform::HeadlessPlatform>();
    ApplicationContext ctx;
    ctx.config.product_name = "Folian";
    ctx.config.identifier = identifier_;
    Builder b;
    b.add_service(make_window_state_service());
    auto built = b.build(std::move(ctx), *platform_);
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = std::move(built).value();
    platform::PlatformHooks hooks;
    hooks.on_window_event = [this](const platform::WindowEvent& e) { on_window_event(*app_, e); };
    platform_->set_hooks(std::move(hooks));
  }
  PageService& keeper() { return *app_->service("window-state"); }
  // Creates "main" as the set-up hook does; the ready event follows it.
  HeadlessWindow& open(Position pos, Size size) {
    platform::WindowSettings s;
    s.label = "main";
    s.url = "http://localhost:15000/";
    s.position = pos;
    s.inner_size = size;
    auto w = platform_->create_window(s);
    EXPECT_TRUE(w.ok());
    keeper().on_run_event(*app_, RunEvent{RunEventKind::ready});
    return static_cast<HeadlessWindow&>(*w.value());
  }
  void event(platform::WindowEventKind kind) { on_window_event(*app_, {kind, "main"}); }
  // The exit work, then the end of the run.
  void finish() {
    keeper().exit(*app_);
    stop();
  }
  void stop() {
    app_.reset();
    platform_.reset();
  }

  // Calls a command and waits for its reply; window work hops to the main
  // thread, which is this one.
  CommandReply call(const std::string& command, Json body) {
    auto pending = testing::start_call(*app_, keeper(), command, std::move(body));
    EXPECT_TRUE(pending.handled);
    while (pending.future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) platform_->drain();
    return pending.future.get();
  }
  static std::string text(const CommandReply& r) { return testing::reply_text(r); }

  std::string identifier_;
  std::unique_ptr<platform::HeadlessPlatform> platform_;
  std::unique_ptr<App> app_;
};

TEST_F(WindowStateTest, FirstRunRecordsTheWindowAndTheNextRunPutsItBack) {
  start();
  ASSERT_FALSE(fs::exists(file()));
  auto& first = open({100, 50}, {800, 600});
  EXPECT_EQ(first.focus_requests(), 1);  // the fresh entry's visible bit shows and focuses
  first.set_position({120, 70});
  finish();
  EXPECT_EQ(saved(), (SavedWindowState{.width = 800, .height = 600, .x = 120, .y = 70, .prev_x = 100, .prev_y = 50}));

  start();
  auto& second = open({7, 9}, {1024, 768});
  EXPECT_EQ(second.outer_position().x, 120);
  EXPECT_EQ(second.outer_position().y, 70);
  EXPECT_EQ(second.inner_size().width, 800);
  EXPECT_EQ(second.inner_size().height, 600);
  EXPECT_EQ(second.focus_requests(), 1);
  // A window manager reports the restored place after the restore is over:
  // a report of the place the entry already holds is no move.
  event(platform::WindowEventKind::moved);
  finish();
  // The restore's own move was not recorded: "prev_x"/"prev_y" are still those
  // of the last move of the first run.
  EXPECT_EQ(saved(), (SavedWindowState{.width = 800, .height = 600, .x = 120, .y = 70, .prev_x = 100, .prev_y = 50}));
}

TEST_F(WindowStateTest, RunThroughTheEventLoop) {
  // The keeper's own hooks in a real run: restore on the ready event after the
  // set-up hook has made "main", the file written by the exit sequence.
  write_file(kMainEntry);
  platform::HeadlessPlatform platform;
  ApplicationContext ctx;
  ctx.config.identifier = identifier_;
  Builder b;
  b.add_service(make_window_state_service());
  Position seen{};
  b.setup([&](App& app) -> Result<void> {
    platform::WindowSettings s;
    s.label = "main";
    s.position = Position{1, 1};
    auto w = app.platform().create_window(s);
    if (!w.ok()) return error(w.error());
    app.platform().post([&platform, &seen, window = w.value()] {
      seen = window->outer_position();
      window->set_inner_size({640, 480});  // not routed here: the exit capture reads it
      platform.request_exit();
    });
    return success();
  });
  auto app = b.build(std::move(ctx), platform);
  ASSERT_TRUE(app.ok()) << app.error();
  EXPECT_EQ(app.value()->run({}), 0);
  EXPECT_EQ(seen.x, -20);
  EXPECT_EQ(seen.y, 50);
  EXPECT_EQ(saved(), (SavedWindowState{.width = 640, .height = 480, .x = -20, .y = 50, .prev_x = 3, .prev_y = 4}));
}

TEST_F(WindowStateTest, MaximizedThenClosedComesBackAtItsPreviousPlaceAndMaximized) {
  start();
  auto& w = open({100, 50}, {800, 600});
  // Maximizing moves and resizes the window: the move is recorded, the resize
  // to the maximized size is not.
  w.set_maximized(true);
  w.set_position({0, 0});
  w.set_inner_size({1920, 1200});
  event(platform::WindowEventKind::close_requested);  // skips size and position of a maximized window
  w.close();
  platform_->drain();
  ASSERT_EQ(platform_->window("main"), nullptr);
  finish();
  EXPECT_EQ(saved(), (SavedWindowState{.width = 800, .height = 600, .x = 0, .y = 0, .prev_x = 100, .prev_y = 50,
                                       .maximized = true}));

  start();
  auto& again = open({5, 5}, {640, 480});
  EXPECT_EQ(again.outer_position().x, 100);
  EXPECT_EQ(again.outer_position().y, 50);
  EXPECT_EQ(again.inner_size().width, 800);
  EXPECT_TRUE(again.is_maximized());
}

TEST_F(WindowStateTest, MinimizedAndZeroSizedWindowsKeepTheLastRecordedGeometry) {
  start();
  auto& w = open({10, 20}, {800, 600});
  w.set_inner_size({700, 500});
  w.set_minimized(true);
  w.set_position({-32000, -32000});  // moves and resizes of a minimized window are dropped
  w.set_inner_size({160, 28});
  event(platform::WindowEventKind::close_requested);
  EXPECT_TRUE(call("save_window_state", {{"flags", 63}}).kind == CommandReply::Kind::json);
  EXPECT_EQ(saved(), (SavedWindowState{.width = 700, .height = 500, .x = 10, .y = 20}));

  // A resize event stores whatever it reports; a capture needs both sides non-zero.
  w.set_minimized(false);
  w.set_inner_size({0, 300});
  EXPECT_EQ(call("save_window_state", {{"flags", 63}}).json_text, "null");
  EXPECT_EQ(saved().width, 0u);
  w.set_inner_size({640, 480});
  platform_->set_hooks({});
  w.set_inner_size({0, 480});  // unseen by the keeper
  finish();
  EXPECT_EQ(saved().width, 640u);
}

TEST_F(WindowStateTest, WhatIsNotRestored) {
  struct Case {
    std::string name;
    std::string file;
    Size expected_size;
    Position expected_prev;  // "prev_x"/"prev_y" of a restored entry stay as saved
  };
  Json off_monitor = Json::parse(kMainEntry);
  off_monitor["main"]["x"] = 5000;
  off_monitor["main"]["y"] = 5000;
  Json lacks = Json::parse(kMainEntry);
  lacks["main"].erase("fullscreen");
  const Case cases[] = {
      // the size comes back, the position is left to the system
      {"position on no monitor", off_monitor.dump(), {800, 600}, {3, 4}},
      // the whole file is ignored
      {"entry without fullscreen", lacks.dump(), {1024, 768}, {0, 0}},
      // the default entry counts as nothing saved
      {"default entry", serialize_window_states({{"main", SavedWindowState{}}}), {1024, 768}, {0, 0}},
      {"not JSON", "{\"main\": ", {1024, 768}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.file);
    start();
    auto& w = open({30, 40}, {1024, 768});
    EXPECT_EQ(w.outer_position().x, 30);
    EXPECT_EQ(w.outer_position().y, 40);
    EXPECT_EQ(w.inner_size().width, c.expected_size.width);
    EXPECT_EQ(w.inner_size().height, c.expected_size.height);
    finish();
    // rewritten whole, with all ten keys, from what the window is now
    EXPECT_EQ(saved(), (SavedWindowState{.width = static_cast<std::uint32_t>(c.expected_size.width),
                                         .height = static_cast<std::uint32_t>(c.expected_size.height),
                                         .x = 30,
                                         .y = 40,
                                         .prev_x = c.expected_prev.x,
                                         .prev_y = c.expected_prev.y}));
  }
}

TEST_F(WindowStateTest, Commands) {
  start();
  open({0, 0}, {800, 600});
  struct Case {
    std::string command;
    Json args;
    std::string answer;
  };
  const Case cases[] = {
      {"filename", Json::object(), "\".window-state.json\""},
      {"save_window_state", {{"flags", 64}}, "Invalid state flags bits: 64"},
      {"restore_state", {{"label", "main"}, {"flags", 4294967295u}}, "Invalid state flags bits: 4294967295"},
      {"restore_state", {{"label", "x"}, {"flags", 63}}, "Couldn't find window with label: x"},
      {"restore_state", {{"label", "main"}, {"flags", 63}}, "null"},
      {"save_window_state", {{"flags", 0}}, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(call(c.command, c.args)), c.answer) << c.command << " " << c.args;
  EXPECT_TRUE(fs::exists(file()));
  // A missing argument is the bridge's argument error, before the flag test.
  EXPECT_EQ(text(call("restore_state", {{"flags", 64}})).rfind("invalid args `label`", 0), 0u);
  Invocation other;
  other.command = "unknown";
  EXPECT_FALSE(keeper().handle(*app_, other));
}

TEST_F(WindowStateTest, FailedSaveIsSilentAtExitAndReportedByTheCommand) {
  // The configuration folder cannot be made: a file stands in its place.
  fs::create_directories(folder().parent_path());
  std::ofstream(folder()) << "in the way";
  start();
  open({0, 0}, {800, 600});
  CommandReply r = call("save_window_state", {{"flags", 63}});
  EXPECT_EQ(r.kind, CommandReply::Kind::failure);
  EXPECT_NE(text(r).find("(os error "), std::string::npos) << text(r);
  finish();
  EXPECT_EQ(read_text(folder()), "in the way");
  fs::remove(folder());
}

TEST_F(WindowStateTest, AnEarlierSaveWhoseWriteEndsLastLeavesTheLaterStateInTheFile) {
  start();
  auto& w = open({10, 20}, {800, 600});
  std::vector<std::function<void()>> held;
  set_window_state_write_hand_off(*app_, [&held](std::function<void()> write) { held.push_back(std::move(write)); });
  std::vector<std::string> outcomes;
  auto note = [&outcomes](Result<void> r) { outcomes.push_back(r.ok() ? "ok" : r.error()); };
  const SavedWindowState second{.width = 800, .height = 600, .x = 50, .y = 60, .prev_x = 30, .prev_y = 40};
  const SavedWindowState at_exit{.width = 800, .height = 600, .x = 90, .y = 95, .prev_x = 70, .prev_y = 80};

  w.set_position({30, 40});
  save_state(*app_, kStateAll, note);
  w.set_position({50, 60});
  save_state(*app_, kStateAll, note);
  ASSERT_EQ(held.size(), 2u);
  held[1]();
  EXPECT_EQ(saved(), second);
  held[0]();  // finishes last, and is answered as done
  EXPECT_EQ(saved(), second);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok"}));

  // A save still in flight when the exit writes in place.
  w.set_position({70, 80});
  save_state(*app_, kStateAll, note);
  ASSERT_EQ(held.size(), 3u);
  w.set_position({90, 95});
  keeper().exit(*app_);
  EXPECT_EQ(saved(), at_exit);
  held[2]();
  EXPECT_EQ(saved(), at_exit);
  EXPECT_EQ(outcomes.size(), 3u);
  stop();
}

TEST_F(WindowStateTest, TheExitWritesEvenWhenTheBlockingPoolIsFull) {
  // Work that never ends (a child that runs on, a dialog nobody dismisses)
  // can hold every blocking thread at exit; the file is written all the same.
  start();
  auto& w = open({10, 20}, {800, 600});
  w.set_position({30, 40});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 64; ++i) app_->runtime().spawn_blocking([released] { released.wait(); });
  auto exited = std::async(std::launch::async, [this] { keeper().exit(*app_); });
  const bool returned = exited.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  exited.wait();
  EXPECT_TRUE(returned) << "the exit waited for the blocking pool";
  EXPECT_EQ(saved(), (SavedWindowState{.width = 800, .height = 600, .x = 30, .y = 40, .prev_x = 10, .prev_y = 20}));
  stop();
}

}  // namespace
}  // namespace folian
