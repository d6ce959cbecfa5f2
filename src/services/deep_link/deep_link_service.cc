/*
 * Finds links of the configured schemes among command-line arguments and passes them to the page.
 * Set-up reads the schemes; the ready event then sends the launch arguments through
 * opened_urls_from_arguments to deliver, which emits the batch and keeps it for "get_current". The
 * mutex guards the kept list alone: the schemes are written in set-up without it, so set-up has to
 * finish before any delivery. The commands that would change or query a registration answer with a
 * failure.
 */
#include "services/deep_link/deep_link_service.h"

#include <memory>

#include "framework/app.h"
#include "framework/args.h"
#include "support/url.h"

namespace folian {

namespace {

// Changes only A to Z, so the result does not depend on the locale and other bytes pass through.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Appends to the caller's list, which lets several objects add up to one. A missing or null
// "schemes" adds nothing; one element that is not a string fails the whole settings.
Result<void> add_schemes(const Json& desktop, std::vector<std::string>& out) {
  if (!desktop.is_object()) return error("invalid deep-link settings: \"desktop\" must be an object or a list of objects");
  auto it = desktop.find("schemes");
  if (it == desktop.end() || it->is_null()) return success();
  if (!it->is_array()) return error("invalid deep-link settings: \"schemes\" must be a list of strings");
  for (const auto& s : *it) {
    if (!s.is_string()) return error("invalid deep-link settings: \"schemes\" must be a list of strings");
    out.push_back(ascii_lower(s.get<std::string>()));
  }
  return success();
}

}  // namespace

// A list of objects is merged in order, duplicates kept: [{"schemes": ["A"]}, {"schemes": ["b"]}]
// gives "a", "b". A null "desktop" means none, but a null inside the list is an error.
Result<std::vector<std::string>> deep_link_schemes(const Json& settings) {
  std::vector<std::string> schemes;
  if (settings.is_null()) return schemes;
  if (!settings.is_object()) return error("invalid deep-link settings: expected an object");
  auto desktop = settings.find("desktop");
  if (desktop == settings.end() || desktop->is_null()) return schemes;
  if (desktop->is_array()) {
    for (const auto& d : *desktop) FOLIAN_TRY_VOID(add_schemes(d, schemes));
  } else {
    FOLIAN_TRY_VOID(add_schemes(*desktop, schemes));
  }
  return schemes;
}

std::optional<std::vector<std::string>> opened_urls_from_arguments(const std::vector<std::string>& args,
                                                                   const std::vector<std::string>& schemes) {
  std::optional<std::vector<std::string>> batch;
  for (const auto& arg : args) {
    auto colon = arg.find(':');
    if (colon == std::string::npos) continue;
    std::string scheme = ascii_lower(std::string_view(arg).substr(0, colon));
    bool ours = false;
    for (const auto& s : schemes) ours = ours || s == scheme;
    if (!ours) continue;
    // The batch comes into being before the parse, so a link of our scheme that does not parse
    // leaves an empty list rather than nullopt. That empty list is still delivered and replaces
    // the current one.
    if (!batch) batch.emplace();
    if (auto url = Url::parse(arg)) batch->push_back(url->href());
  }
  return batch;
}

Result<void> DeepLinkService::setup(App& app, const Json& settings) {
  // The single-instance guard hands a later launch's links on to it by type.
  app.states().publish(*this);
  FOLIAN_TRY(schemes_, deep_link_schemes(settings));
  return success();
}

void DeepLinkService::on_run_event(App& app, const RunEvent& event) {
  if (event.kind == RunEventKind::ready) deliver_from_arguments(app, platform::launch_arguments());
}

void DeepLinkService::deliver_from_arguments(App& app, const std::vector<std::string>& args) {
  if (auto batch = opened_urls_from_arguments(args, schemes_)) deliver(app, std::move(*batch));
}

void DeepLinkService::deliver(App& app, std::vector<std::string> urls) {
  // Emitted first, stored after: a page's listener runs when its web view gets
  // to the delivery, by which time the stored list is already the new one. A
  // failed emission changes nothing for the stored list.
  (void)app.events().emit(kDeepLinkEvent, Json(urls));
  std::lock_guard lock(mutex_);
  // The lock covers only this assignment and is not held during the emission, so a listener that
  // calls current() does not wait on it.
  current_ = std::move(urls);
}

// Returns a copy taken under the lock; nullopt means that nothing has been delivered yet.
std::optional<std::vector<std::string>> DeepLinkService::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

namespace {

// The scheme is declared by the installed desktop entry, never at run time.
void not_at_run_time(App& app, Invocation& call) {
  // Decoded before the task is spawned, since the call is only borrowed here. A bad "protocol" is
  // reported as such ahead of the general refusal.
  auto protocol = args::get<std::string>(call, "protocol");
  app.runtime().spawn([ok = protocol.ok(), message = protocol.ok() ? std::string() : protocol.error(),
                       reply = std::make_shared<Responder>(std::move(call.reply))] {
    reply->fail(ok ? "unsupported platform" : message);
  });
}

}  // namespace

// Every command answers from a task of the runtime.
CommandTable DeepLinkService::make_commands() {
  // The table captures this, so the service has to outlive the table and the tasks it spawns. It
  // is built while the object is being constructed and therefore reads no other member at that
  // point.
  return CommandTable{
      {"get_current", CommandThread::own,
       [this](App& app, Invocation& call) {
         app.runtime().spawn([this, reply = std::make_shared<Responder>(std::move(call.reply))] {
           auto list = current();
           // The page sees null before any delivery, and [] after one whose links all failed to
           // parse.
           reply->ok(list ? Json(*list) : Json(nullptr));
         });
       }},
      {"is_registered", CommandThread::own, not_at_run_time},
      {"register", CommandThread::own, not_at_run_time},
      {"unregister", CommandThread::own, not_at_run_time},
  };
}

std::unique_ptr<PageService> make_deep_link_service() { return std::make_unique<DeepLinkService>(); }

// All or nothing, unlike the argument scan, which drops single links: one element that is not a
// valid URL rejects the payload. An empty array decodes to an empty list.
std::optional<std::vector<std::string>> decode_opened_urls(const Json& payload) {
  if (!payload.is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& item : payload) {
    if (!item.is_string()) return std::nullopt;
    auto url = Url::parse(item.get<std::string>());
    if (!url) return std::nullopt;
    urls.push_back(url->href());
  }
  return urls;
}

void handle_opened_urls(App& /*app*/, const Json& payload) { (void)decode_opened_urls(payload); }

}  // namespace folian
