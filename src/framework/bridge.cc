#include "framework/bridge.h"

#include "config/access/authority.h"
#include "framework/app.h"
#include "framework/channel.h"
#include "framework/fatal.h"
#include "framework/names.h"
#include "framework/page_scripts.h"

namespace folian {

namespace {

// Calls of the command protocol remembered for a repeat over the message
// channel, and the largest reply kept for one. A repeat of a call whose reply
// was larger, or that was forgotten, runs again.
constexpr std::size_t kRememberedCalls = 128;
constexpr std::size_t kKeptReplyLimit = 64 * 1024;

std::size_t reply_size(const CommandReply& r) { return r.json_text.size() + r.bytes.size(); }

}  // namespace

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
    if (!script.empty()) options.service_scripts.push_back(std::move(script));
  }
  return build_page_scripts(options);
}

bool Bridge::key_matches(const bridge::CommandCall& call) const {
  if (bridge::same_key(call.invoke_key, app_.invoke_key())) return true;
  write_stderr_line(bridge::wrong_key_line(call.invoke_key));
  return false;
}

void Bridge::on_scheme_request(platform::SchemeRequest request, platform::SchemeResponder respond) {
  if (auto early = bridge::method_response(request.method)) {
    respond(std::move(*early));
    return;
  }
  if (!app_.window(request.webview_label)) {
    respond(bridge::text_response(500, "failed to acquire webview reference"));
    return;
  }
  auto decoded = bridge::decode_request(request);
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
    if (unanswered_.size() > kParkedRequests) unanswered_.pop_front();
    return;
  }
  SentKey key{request.webview_label, call.success_callback, call.error_callback};
  auto sent = remember(key);
  Responder reply([this, key, sent, respond = std::move(respond)](CommandReply r) {
    finish_sent(key, sent, r);
    respond(bridge::encode_protocol_reply(std::move(r)));
  });
  dispatch(std::move(call), request.webview_label, std::move(reply));
}

void Bridge::on_message(platform::ScriptMessage message) {
  auto decoded = bridge::decode_message(message.text, message.page_url);
  if (!decoded.ok()) {
    (void)app_.evaluate_in(message.webview_label, bridge::console_error_script(decoded.error()));
    return;
  }
  bridge::CommandCall call = std::move(decoded).value();
  if (!key_matches(call)) return;
  SentKey key{message.webview_label, call.success_callback, call.error_callback};
  if (answer_repeat(key, message.webview_label)) return;
  Responder reply = channel_responder(message.webview_label, call.success_callback, call.error_callback);
  dispatch(std::move(call), message.webview_label, std::move(reply));
}

Responder Bridge::channel_responder(const std::string& webview, std::uint32_t success, std::uint32_t error) {
  return Responder([&app = app_, webview, success, error](CommandReply r) {
    // A web view that has gone cannot take the reply; nothing else is to be done.
    (void)app.evaluate_in(webview, bridge::encode_fallback_reply(r, success, error));
  });
}

std::shared_ptr<Bridge::Sent> Bridge::remember(const SentKey& key) {
  auto sent = std::make_shared<Sent>();
  std::lock_guard lock(sent_mutex_);
  if (sent_.insert_or_assign(key, sent).second) sent_order_.push_back(key);
  while (sent_order_.size() > kRememberedCalls) {
    auto old = sent_.find(sent_order_.front());
    if (old != sent_.end()) sent_.erase(old);
    sent_order_.pop_front();
  }
  return sent;
}

void Bridge::finish_sent(const SentKey& key, const std::shared_ptr<Sent>& sent, const CommandReply& reply) {
  std::optional<std::string> waiting;
  {
    std::lock_guard lock(sent_mutex_);
    sent->done = true;
    waiting = sent->repeat_webview;
    auto it = sent_.find(key);
    bool current = it != sent_.end() && it->second == sent;
    if (waiting) {
      if (current) sent_.erase(it);
    } else if (current && reply_size(reply) <= kKeptReplyLimit) {
      sent->reply = reply;
    }
  }
  if (waiting)
    (void)app_.evaluate_in(*waiting, bridge::encode_fallback_reply(reply, std::get<1>(key), std::get<2>(key)));
}

bool Bridge::answer_repeat(const SentKey& key, const std::string& webview) {
  std::optional<CommandReply> reply;
  {
    std::lock_guard lock(sent_mutex_);
    auto it = sent_.find(key);
    if (it == sent_.end()) return false;
    auto sent = it->second;
    if (!sent->done) {
      sent->repeat_webview = webview;
      return true;
    }
    reply = std::move(sent->reply);
    sent_.erase(it);
  }
  if (!reply) return false;
  (void)app_.evaluate_in(webview, bridge::encode_fallback_reply(*reply, std::get<1>(key), std::get<2>(key)));
  return true;
}

void Bridge::dispatch(bridge::CommandCall call, const std::string& webview, Responder reply) {
  Invocation inv;
  inv.key = std::move(call.command);
  inv.body = std::move(call.body);
  inv.headers = std::move(call.headers);
  inv.page_url = std::move(call.page_url);
  inv.window_label = webview;
  inv.webview_label = webview;
  inv.reply = std::move(reply);
  access::CallOrigin origin = access::decide_call_origin(inv.page_url);
  inv.origin = origin.is_local() ? OriginKind::local : OriginKind::remote;
  const std::string& name = inv.key;

  try {
    constexpr std::string_view kPrefix = "plugin:";
    if (name.compare(0, kPrefix.size(), kPrefix) != 0) {
      // A host command: never checked.
      inv.command = name;
      auto& dispatcher = app_.command_dispatcher();
      if (!dispatcher || !dispatcher(app_, inv)) inv.reply.fail(access::command_not_found_message(name));
      return;
    }
    std::string_view rest = std::string_view(name).substr(kPrefix.size());
    auto bar = rest.find('|');
    std::string ns(rest.substr(0, bar));
    std::string_view command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    command = command.substr(0, command.find('|'));

    if (name != kChannelFetchCommand) {
      const access::AccessAuthority* authority = app_.context().access.get();
      auto grants = authority ? authority->match_grants(name, inv.window_label, inv.webview_label, origin)
                              : std::nullopt;
      if (!grants) {
        inv.reply.fail(access::not_allowed_message(name));
        return;
      }
      inv.grants = std::move(*grants);
    }
    PageService* service = app_.namespace_service(ns);
    if (!service) {
      inv.reply.fail(access::plugin_not_found_message(ns));
      return;
    }
    inv.command = std::string(command);
    if (!service->handle(app_, inv)) inv.reply.fail(access::command_not_found_message(command));
  } catch (const FatalStop&) {
    throw;
  } catch (const std::exception& e) {
    // A command that throws still answers its call once.
    inv.reply.fail(e.what());
  }
}

// ---- the bridge's own namespace ----

std::string_view ChannelNamespace::name() const { return kChannelNamespace; }

bool ChannelNamespace::handle(App& app, Invocation& call) {
  if (call.command != "fetch") return false;
  std::optional<std::uint32_t> id;
  if (auto header = find_header(call.headers, kChannelIdHeader); header && bridge::is_header_text(*header))
    id = bridge::parse_u32(*header);
  if (!id) {
    call.reply.fail("missing channel id header");
    return true;
  }
  auto body = app.channel_queue().take(*id);
  if (!body) {
    call.reply.fail("data not found");
    return true;
  }
  if (auto* json = std::get_if<std::string>(&*body)) call.reply.reply(CommandReply::ok_text(std::move(*json)));
  else call.reply.ok_bytes(std::move(std::get<Bytes>(*body)));
  return true;
}

}  // namespace folian
