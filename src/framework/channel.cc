#include "framework/channel.h"

#include <condition_variable>
#include <vector>

#include "framework/app.h"
#include "framework/args.h"
#include "framework/bridge_codec.h"
#include "framework/names.h"
#include "framework/page_scripts.h"

namespace folian {

using Body = ChannelDataQueue::Body;

// Why a channel's page is no longer there; it never comes back.
enum class PageGone { no, replaced, closed, ended };

struct ChannelState {
  ChannelState(App& a, std::shared_ptr<ChannelRegistry> r, std::string w, std::uint32_t id)
      : app(a), registry(std::move(r)), webview(std::move(w)), callback_id(id) {}
  ~ChannelState() { registry->remove(key); }

  App& app;  // only on the main thread, or through the registry while it is open
  std::shared_ptr<ChannelRegistry> registry;
  std::string webview;
  std::uint32_t callback_id;
  std::uint64_t key = 0;
  std::atomic<std::uint32_t> counter{0};  // messages delivered: the next index

  std::mutex mutex;
  std::condition_variable changed;
  // Messages handed to the page that it has not taken yet, and whether a
  // sender has claimed the next place and is handing its message over.
  std::size_t untaken = 0;
  bool handing = false;
  std::vector<std::uint32_t> queued;  // data ids of this channel waiting for their fetch
  PageGone gone = PageGone::no;

  // What a send meets once the page is gone.
  Result<void> gone_result() const {
    switch (gone) {
      case PageGone::no:
      case PageGone::replaced:
        return success();
      case PageGone::closed:
        return error("the web view `" + webview + "` does not exist");
      case PageGone::ended:
        break;
    }
    return error("the application has ended");
  }

  // The page ran a message's script, or fetched its queued body (data id).
  void taken(std::optional<std::uint32_t> fetched = std::nullopt) {
    std::lock_guard lock(mutex);
    if (fetched) std::erase(queued, *fetched);
    if (gone != PageGone::no || untaken == 0) return;
    --untaken;
    changed.notify_all();
  }

  // Lets go of what waits for the page. Main thread, or the registry's close.
  void release(PageGone why) {
    std::vector<std::uint32_t> ids;
    {
      std::lock_guard lock(mutex);
      if (gone != PageGone::no) return;
      gone = why;
      ids.swap(queued);
      untaken = 0;
      handing = false;
      changed.notify_all();
    }
    for (std::uint32_t id : ids) app.channel_queue().discard(id);
  }
};

namespace {

// Evaluates one message in the page, on the main thread. The index is the
// number of messages delivered before it; it is used up only by a delivery
// that the web view took.
Result<void> deliver_now(const std::shared_ptr<ChannelState>& state, Body body) {
  ChannelState& s = *state;
  {
    std::lock_guard lock(s.mutex);
    if (s.gone != PageGone::no) return s.gone_result();
  }
  platform::Window* window = s.app.window(s.webview);
  if (!window) return error("the web view `" + s.webview + "` does not exist");

  std::uint32_t index = s.counter.load();
  std::string script;
  std::string tail = ", index: " + std::to_string(index) + " }";
  if (auto* json = std::get_if<std::string>(&body)) {
    if (json->size() < kChannelDirectJsonLimit) script = run_callback_script(s.callback_id, "{ message: " + *json + tail);
  } else {
    auto& bytes = std::get<Bytes>(body);
    if (bytes.size() < kChannelDirectBytesLimit)
      script = run_callback_script(s.callback_id,
                                   "{ message: new Uint8Array(" + bridge::bytes_to_json_array(bytes) + ").buffer" + tail);
  }
  {
    std::lock_guard lock(s.mutex);
    ++s.untaken;
  }
  Result<void> r = success();
  if (!script.empty()) {
    r = window->webview().evaluate(script, [state] { state->taken(); });
  } else {
    // A large message is taken when the page fetches it; the script that
    // makes the page fetch it says nothing about that.
    std::uint32_t queued =
        s.app.channel_queue().push(std::move(body), [state](std::uint32_t id) { state->taken(id); });
    {
      std::lock_guard lock(s.mutex);
      s.queued.push_back(queued);
    }
    r = window->webview().evaluate(channel_fetch_script(s.callback_id, queued, index));
    if (!r.ok()) {
      s.app.channel_queue().discard(queued);
      std::lock_guard lock(s.mutex);
      std::erase(s.queued, queued);
    }
  }
  if (!r.ok()) {
    std::lock_guard lock(s.mutex);
    if (s.untaken > 0) --s.untaken;
    s.changed.notify_all();
    return r;
  }
  s.counter.fetch_add(1);
  return success();
}

}  // namespace

// ---- the queue ----

std::uint32_t ChannelDataQueue::push(Body body, std::function<void(std::uint32_t id)> taken) {
  std::uint32_t id = next_id_.fetch_add(1);
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(id, Entry{std::move(body), std::move(taken)});
  return id;
}

std::optional<ChannelDataQueue::Body> ChannelDataQueue::take(std::uint32_t id) {
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    entry = std::move(it->second);
    entries_.erase(it);
  }
  if (entry.taken) entry.taken(id);
  return std::move(entry.body);
}

void ChannelDataQueue::discard(std::uint32_t id) {
  Entry entry;  // let go of outside the lock: it may hold the last share of a channel
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  entry = std::move(it->second);
  entries_.erase(it);
}

std::size_t ChannelDataQueue::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---- the registry ----

std::uint64_t ChannelRegistry::add(const std::shared_ptr<ChannelState>& state) {
  std::lock_guard lock(mutex_);
  std::uint64_t key = ++next_key_;
  live_.emplace(key, state);
  return key;
}

void ChannelRegistry::remove(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  live_.erase(key);
}

bool ChannelRegistry::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  app_.run_on_main_while_alive(std::move(fn));
  return true;
}

bool ChannelRegistry::on_main_thread() const {
  std::lock_guard lock(mutex_);
  return !closed_ && app_.platform().on_main_thread();
}

// Every share taken here is let go of after the lock: the last one removes
// its channel from the table, under that lock.
void ChannelRegistry::page_gone(const std::string& webview_label, bool view_closed) {
  std::vector<std::shared_ptr<ChannelState>> all;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (auto& [key, weak] : live_) all.push_back(weak.lock());
  }
  for (auto& state : all)
    if (state && state->webview == webview_label) state->release(view_closed ? PageGone::closed : PageGone::replaced);
}

void ChannelRegistry::close() {
  std::vector<std::shared_ptr<ChannelState>> all;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    for (auto& [key, weak] : live_) all.push_back(weak.lock());
  }
  for (auto& state : all)
    if (state) state->release(PageGone::ended);
}

// ---- channels ----

std::shared_ptr<Channel> Channel::make(App& app, std::string webview_label, std::uint32_t callback_id) {
  auto registry = app.channel_registry();
  auto state = std::make_shared<ChannelState>(app, registry, std::move(webview_label), callback_id);
  state->key = registry->add(state);
  return std::shared_ptr<Channel>(new Channel(std::move(state)));
}

std::uint32_t Channel::callback_id() const { return state_->callback_id; }
const std::string& Channel::webview_label() const { return state_->webview; }

Result<std::uint32_t> Channel::parse_id(std::string_view value) {
  std::optional<std::uint32_t> id;
  // substr clamps to the text's length, so an empty or short value just fails the comparison.
  // After the prefix, "7" and "+7" both give 7, while 4294967296 is too large and becomes an
  // error.
  if (value.substr(0, kChannelPrefix.size()) == kChannelPrefix) id = bridge::parse_u32(value.substr(kChannelPrefix.size()));
  if (!id)
    return error("invalid channel value `" + std::string(value) + "`, expected a string in the `" +
                 std::string(kChannelPrefix) + "ID` format");
  return *id;
}

Result<std::shared_ptr<Channel>> Channel::from_arg(App& app, const Invocation& call, std::string_view arg_name,
                                                   const Json& value) {
  auto text = args::Decode<std::string>::from(value);
  if (!text.ok()) return error(args::invalid_args(arg_name, call.command, text.error()));
  FOLIAN_TRY(std::uint32_t id, parse_id(text.value()));
  return make(app, call.webview_label, id);
}

Channel::~Channel() {
  auto state = state_;
  // The end follows every message: each send from another thread has been
  // handed over before it returned, and the main thread runs in order what
  // it is handed. A page that is gone gets no end.
  auto send_end = [state] {
    {
      std::lock_guard lock(state->mutex);
      if (state->gone != PageGone::no) return;
    }
    std::string end = "{ end: true, index: " + std::to_string(state->counter.load()) + " }";
    (void)state->app.evaluate_in(state->webview, run_callback_script(state->callback_id, end));
  };
  if (state->registry->on_main_thread()) send_end();
  else (void)state->registry->post(send_end);
}

Result<void> Channel::send_body(Body body) {
  auto state = state_;
  if (state->registry->on_main_thread()) return deliver_now(state, std::move(body));

  std::unique_lock lock(state->mutex);
  auto may_send = [&] { return state->gone != PageGone::no || (!state->handing && state->untaken == 0); };
  if (!may_send()) {
    ++state->registry->waiting_;
    state->changed.wait(lock, may_send);
    --state->registry->waiting_;
  }
  if (state->gone != PageGone::no) return state->gone_result();
  state->handing = true;
  lock.unlock();

  // The outcome is the web view's, known on the main thread; until it comes
  // the message is this sender's, and the place stays claimed.
  auto outcome = std::make_shared<std::optional<Result<void>>>();
  auto shared = std::make_shared<Body>(std::move(body));
  bool posted = state->registry->post([state, shared, outcome] {
    Result<void> r = deliver_now(state, std::move(*shared));
    std::lock_guard held(state->mutex);
    *outcome = std::move(r);
    state->handing = false;
    state->changed.notify_all();
  });
  lock.lock();
  if (!posted) {
    state->handing = false;
    state->changed.notify_all();
    return error("the application has ended");
  }
  state->changed.wait(lock, [&] { return outcome->has_value() || state->gone != PageGone::no; });
  if (outcome->has_value()) return std::move(**outcome);
  return state->gone_result();
}

Result<void> Channel::send_json(const Json& value) { return send_body(bridge::dump_json(value)); }
// The text goes into the script unparsed, so it must be one complete JSON value.
Result<void> Channel::send_json_text(std::string json_text) { return send_body(std::move(json_text)); }
Result<void> Channel::send_bytes(Bytes bytes) { return send_body(std::move(bytes)); }

}  // namespace folian
