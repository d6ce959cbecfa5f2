#include "framework/bridge.h"

#include <algorithm>

#include "config/access/authority.h"
#include "framework/app.h"
#include "framework/channel.h"
#include "framework/fatal.h"
#include "framework/names.h"
#include "framework/page_scripts.h"

namespace folian {

namespace {

// The largest reply kept for a repeat over the message channel of a call of
// the command protocol. A repeat of a call whose reply
// was larger, or that was forgotten, runs again.
constexpr std::size_t kKeptReplyLimit = 64 * 1024;

std::size_t reply_size(const CommandReply& r) { return r.json_text.size() + r.bytes.size(); }

// Reads the rest of a raw body into the call, for a command that takes its
// body whole; a body that cannot be read fails the call.
bool whole_body(Invocation& inv) {
  if (!inv.body_rest) return true;
  auto rest = std::move(inv.body_rest);
  auto read = platform::read_rest(std::get<Bytes>(inv.body), *rest);
  if (read.ok()) return true;
  inv.reply.fail(read.error());
  return false;
}

}  // namespace

// The page scripts are built here once, from the services registered at this moment, so a service
// added later has no script in the pages. The scheme handler captures this, which ties the
// bridge's lifetime to that of the registration.
void Bridge::install(std::vector<std::string> page_origins) {
  auto& platform = app_.platform();
  platform.register_scheme(std::string(kCommandProtocolScheme),
                           [this](platform::SchemeRequest request, platform::SchemeResponder respond) {
                             on_scheme_request(std::move(request), std::move(respond));
                           });
  platform.set_injection_origins(std::move(page_origins));
  for (auto& source : page_scripts()) platform.add_user_script(platform::UserScript{std::move(source)});
}

std::vector<std::string> Bridge::page_scripts() const {
  PageScriptOptions options;
  options.invoke_key = app_.invoke_key();
  options.pattern = app_.config().security.pattern;
  options.freeze_prototype = app_.config().security.freeze_prototype;
  for (const auto& service : app_.services()) {
    std::string script = service->page_script();
    // Services without a script are left out; the others keep their registration order.
    if (!script.empty()) options.service_scripts.push_back(std::move(script));
  }
  return build_page_scripts(options);
}

bool Bridge::key_matches(const bridge::CommandCall& call) const {
  if (bridge::same_key(call.invoke_key, app_.invoke_key())) return true;
  write_stderr_line(bridge::wrong_key_line(call.invoke_key, app_.invoke_key()));
  return false;
}

void Bridge::on_scheme_request(platform::SchemeRequest request, platform::SchemeResponder respond) {
  // OPTIONS and unsupported methods end here, before any header is read, so a preflight needs no
  // invoke key.
  if (auto early = bridge::method_response(request.method)) {
    respond(std::move(*early));
    return;
  }
  if (!app_.window(request.webview_label)) {
    respond(bridge::text_response(500, "failed to acquire webview reference"));
    return;
  }
  // The label is moved out first because the request itself is moved into the decoder below.
  std::string webview = std::move(request.webview_label);
  Result<bridge::CommandCall> decoded = [&] {
    // The decoder reads and writes the memo through a pointer into page_origins_. The lock stays
    // held for the whole decode, since another thread adding an entry could move the vector's
    // elements.
    std::lock_guard lock(origin_mutex_);
    return bridge::decode_request(std::move(request), &page_origin(webview).memo);
  }();
  if (!decoded.ok()) {
    respond(bridge::text_response(500, decoded.error()));
    return;
  }
  bridge::CommandCall call = std::move(decoded).value();
  if (!key_matches(call)) {
    // Never answered: the responder is parked rather than dropped, since a
    // dropped one fails the page's request, and that would be an answer.
    std::lock_guard lock(sent_mutex_);
    unanswered_.push_back(std::move(respond));
    // Past 256 parked responders the oldest is destroyed, which bounds the memory they hold.
    if (unanswered_.size() > kParkedRequests) unanswered_.pop_front();
    return;
  }
  // The record must exist before dispatch, because a command may reply before dispatch returns and
  // finish_sent then looks for this serial.
  std::uint64_t serial = remember(webview, call.command, call.success_callback, call.error_callback);
  Responder reply([this, serial, respond = std::move(respond)](CommandReply r) {
    // finish_sent has to run first: it copies from the reply, and the encoder on the next line
    // moves the contents away.
    finish_sent(serial, r);
    respond(bridge::encode_protocol_reply(std::move(r)));
  });
  dispatch(std::move(call), webview, std::move(reply));
}

void Bridge::on_message(platform::ScriptMessage message) {
  auto decoded = bridge::decode_message(message.text, message.page_url);
  if (!decoded.ok()) {
    (void)app_.evaluate_in(message.webview_label, bridge::console_error_script(decoded.error()));
    return;
  }
  bridge::CommandCall call = std::move(decoded).value();
  // The key is compared before answer_repeat, so a message with a wrong key can neither fetch a
  // kept reply nor use up a record.
  if (!key_matches(call)) return;
  if (answer_repeat(message.webview_label, call.command, call.success_callback, call.error_callback)) return;
  Responder reply = channel_responder(message.webview_label, call.success_callback, call.error_callback);
  dispatch(std::move(call), message.webview_label, std::move(reply));
}

Responder Bridge::channel_responder(const std::string& webview, std::uint32_t success, std::uint32_t error) {
  // The label and both ids are captured by value, since the reply may be sent long after the
  // message is gone.
  return Responder([&app = app_, webview, success, error](CommandReply r) {
    // A web view that has gone cannot take the reply; nothing else is to be done.
    (void)app.evaluate_in(webview, bridge::encode_fallback_reply(r, success, error));
  });
}

// Finds or creates the entry for a web view. The reference lasts only until the next entry is
// added, so callers use it under origin_mutex_ and do not keep it.
Bridge::PageOrigin& Bridge::page_origin(const std::string& webview) {
  for (auto& p : page_origins_)
    if (p.webview == webview) return p;
  return page_origins_.emplace_back(PageOrigin{webview, {}, {}, {}});
}

std::shared_ptr<const access::CallOrigin> Bridge::decide_origin(const std::string& webview,
                                                                const std::string& page_url) {
  std::lock_guard lock(origin_mutex_);
  PageOrigin& p = page_origin(webview);
  // The decision is recomputed only when the page URL differs from the last one seen for this web
  // view. Callers get a shared pointer, so a call in progress keeps its decision when a navigation
  // replaces the cached one.
  if (!p.decision || p.page_url != page_url) {
    p.decision = std::make_shared<const access::CallOrigin>(access::decide_call_origin(page_url));
    p.page_url = page_url;
  }
  return p.decision;
}

std::uint64_t Bridge::remember(const std::string& webview, const std::string& command, std::uint32_t success,
                               std::uint32_t error) {
  std::lock_guard lock(sent_mutex_);
  // Serials start at 1 because 0 marks a free slot. With 128 slots, serial 129 lands in slot 1 and
  // pushes out serial 1.
  std::uint64_t serial = ++last_serial_;
  Sent& slot = sent_[serial % kRememberedCalls];
  // A repeat that waits for the call pushed out keeps its record.
  if (slot.serial != 0 && slot.repeat_waiting) {
    evicted_waiting_.push_back(std::move(slot));
    // Bounded all the same: a call that is never answered never frees its record.
    if (evicted_waiting_.size() > kRememberedCalls) evicted_waiting_.erase(evicted_waiting_.begin());
  }
  slot.serial = serial;
  slot.webview.assign(webview);
  slot.command.assign(command);
  slot.success = success;
  slot.error = error;
  slot.done = false;
  slot.has_reply = false;
  slot.repeat_waiting = false;
  return serial;
}

// Settles the record of a finished call in one of three ways: a repeat already waits, in the ring
// or among the evicted records, and gets the reply now; nobody waits, and the reply is kept for a
// late repeat; or the record is gone and nothing happens.
void Bridge::finish_sent(std::uint64_t serial, const CommandReply& reply) {
  std::string waiting;
  std::uint32_t success = 0, error = 0;
  {
    std::lock_guard lock(sent_mutex_);
    Sent* sent = &sent_[serial % kRememberedCalls];
    // A different serial means the slot was reused by a later call, so the record survives only if
    // it was evicted with a repeat waiting.
    if (sent->serial != serial) {
      auto it = std::find_if(evicted_waiting_.begin(), evicted_waiting_.end(),
                             [&](const Sent& s) { return s.serial == serial; });
      if (it == evicted_waiting_.end()) return;  // forgotten: a repeat of it runs again
      waiting = std::move(it->repeat_webview);
      success = it->success;
      error = it->error;
      evicted_waiting_.erase(it);
    } else if (sent->repeat_waiting) {
      waiting = std::move(sent->repeat_webview);
      success = sent->success;
      error = sent->error;
      // The repeat is being answered, so the slot is freed and a third delivery of the same call
      // would find no record.
      sent->serial = 0;
    } else {
      // done is set even when the reply is too large to keep; answer_repeat then sees a finished
      // call without a reply and lets the command run again.
      sent->done = true;
      if (reply_size(reply) <= kKeptReplyLimit) {
        // Assigned into the slot's own buffers, which keep their size from call to call.
        sent->reply.kind = reply.kind;
        sent->reply.json_text.assign(reply.json_text);
        sent->reply.bytes.assign(reply.bytes.begin(), reply.bytes.end());
        sent->has_reply = true;
      }
      return;
    }
  }
  (void)app_.evaluate_in(waiting, bridge::encode_fallback_reply(reply, success, error));
}

// True means the repeat is dealt with, either by the kept reply or by waiting for the running
// call. False tells on_message to dispatch it as a new call.
bool Bridge::answer_repeat(const std::string& webview, const std::string& command, std::uint32_t success,
                          std::uint32_t error) {
  std::string script;
  {
    std::lock_guard lock(sent_mutex_);
    // The newest record of these ids: ids are drawn at random, and a later call
    // that drew the same pair replaces an earlier one.
    Sent* found = nullptr;
    for (auto& s : sent_) {
      if (s.serial != 0 && s.success == success && s.error == error && s.webview == webview && s.command == command &&
          (!found || s.serial > found->serial))
        found = &s;
    }
    if (!found) return false;
    if (!found->done) {
      // The command is still running; finish_sent will send its reply to this web view as well.
      found->repeat_waiting = true;
      found->repeat_webview.assign(webview);
      return true;
    }
    // A record serves one repeat, and is freed even when it holds no reply.
    found->serial = 0;
    if (!found->has_reply) return false;
    found->has_reply = false;
    script = bridge::encode_fallback_reply(found->reply, success, error);
  }
  (void)app_.evaluate_in(webview, script);
  return true;
}

void Bridge::dispatch(bridge::CommandCall call, const std::string& webview, Responder reply) {
  Invocation inv;
  inv.key = std::move(call.command);
  inv.body = std::move(call.body);
  inv.body_rest = std::move(call.body_rest);
  inv.headers = std::move(call.headers);
  inv.page_url = std::move(call.page_url);
  inv.window_label = webview;
  inv.webview_label = webview;
  inv.reply = std::move(reply);
  std::shared_ptr<const access::CallOrigin> decided = decide_origin(webview, inv.page_url);
  const access::CallOrigin& origin = *decided;
  inv.origin = origin.is_local() ? OriginKind::local : OriginKind::remote;
  const std::string& name = inv.key;

  try {
    constexpr std::string_view kPrefix = "plugin:";
    if (name.compare(0, kPrefix.size(), kPrefix) != 0) {
      // A host command: never checked.
      inv.command = name;
      if (!whole_body(inv)) return;
      auto& dispatcher = app_.command_dispatcher();
      if (!dispatcher || !dispatcher(app_, inv)) inv.reply.fail(access::command_not_found_message(name));
      return;
    }
    std::string_view rest = std::string_view(name).substr(kPrefix.size());
    auto bar = rest.find('|');
    std::string ns(rest.substr(0, bar));
    std::string_view command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    command = command.substr(0, command.find('|'));

    if (const access::AccessAuthority* authority = app_.context().access.get()) {
      auto checked = authority->check_call(name, inv.window_label, inv.webview_label, origin, kChannelFetchCommand);
      if (!checked.ok()) {
        inv.reply.fail(checked.error());
        return;
      }
      inv.grants = std::move(checked).value();
    } else if (name != kChannelFetchCommand) {
      // Without an authority nothing is allowed but the bridge's own fetch.
      inv.reply.fail(access::not_allowed_message(name));
      return;
    }
    PageService* service = app_.namespace_service(ns);
    if (!service) {
      inv.reply.fail(access::plugin_not_found_message(ns));
      return;
    }
    inv.command = std::string(command);
    const CommandTable* table = service->commands();
    const CommandSpec* spec = table ? table->find(inv.command) : nullptr;
    if (!(spec && spec->body_as_it_comes) && !whole_body(inv)) return;
    bool handled = service->handle(app_, inv);
    if (!handled) inv.reply.fail(access::command_not_found_message(command));
  } catch (const FatalStop&) {
    throw;
  } catch (const std::exception& e) {
    // A command that throws still answers its call once.
    inv.reply.fail(e.what());
  }
}

// ---- the bridge's own namespace ----

std::string_view ChannelNamespace::name() const { return kChannelNamespace; }

namespace {

void fetch(App& app, Invocation& call) {
  std::optional<std::uint32_t> id;
  if (auto header = find_header(call.headers, kChannelIdHeader); header && bridge::is_header_text(*header))
    id = bridge::parse_u32(*header);
  if (!id) return call.reply.fail("missing channel id header");
  auto body = app.channel_queue().take(*id);
  if (!body) return call.reply.fail("data not found");
  if (auto* json = std::get_if<std::string>(&*body)) call.reply.reply(CommandReply::ok_text(std::move(*json)));
  else call.reply.ok_bytes(std::move(std::get<Bytes>(*body)));
}

}  // namespace

const CommandTable* ChannelNamespace::commands() const {
  static const CommandTable kCommands = {{"fetch", CommandThread::main, fetch}};
  return &kCommands;
}

}  // namespace folian
