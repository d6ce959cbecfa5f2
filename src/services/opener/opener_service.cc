/*
 * Turns page requests to open a URL or a path into the start of a detached program. For these
 * requests the target and the optional program name are read from the call, a scope is built for
 * that call, and the command is started only if the scope admits both together. Scope values
 * arrive as JSON and become entries that pair a glob with a program rule; one shared matcher then
 * weighs them. Revealing an item takes a shorter way: it resolves the path and opens the parent
 * folder without consulting the scope.
 */
#include "services/opener/opener_service.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "config/access/authority.h"
#include "framework/app.h"
#include "framework/args.h"
#include "framework/names.h"
#include "platform/system.h"
#include "services/fs/fs_service.h"

namespace folian {

namespace {

std::string with_suffix(const std::optional<std::string>& with) { return with ? " with " + *with : std::string(); }

// A path judged as the file service judges it (the path as written when that
// cannot be told).
std::string judged_path(std::string_view path) {
  std::string text(path);
  return fs_judged_path(text).value_or(text);
}

// Match tells whether an entry fits the target; the program rule is tested here, so URLs and paths
// share one decision. With no entries the answer is false.
template <class Match>
bool allowed(const OpenerScope& scope, const std::optional<std::string>& with, Match&& match) {
  // The whole deny list is read before any allow entry, so the order of entries within a list has
  // no effect. A deny entry counts only if its program rule admits the call as well: one without
  // "app" does not apply to a call that names "viewer".
  for (const auto& e : scope.deny)
    if (match(e) && e.program.admits(with)) return false;
  for (const auto& e : scope.allow)
    if (match(e) && e.program.admits(with)) return true;
  return false;
}

}  // namespace

bool OpenerProgramRule::admits(const std::optional<std::string>& with) const {
  switch (kind) {
    case Kind::none: return !with;
    case Kind::any: return true;
    // The names are compared as exact text: a rule for "viewer" does not admit "/usr/bin/viewer".
    case Kind::named: return with && *with == program;
  }
  return false;
}

Result<OpenerScopeEntry> make_opener_scope_entry(const access::ScopeValue& value, const std::string& identifier) {
  auto bad = [&] { return error("invalid opener scope value " + value.dump() + ": expected {\"url\": ...} or {\"path\": ...}"); };
  if (!value.is_object()) return bad();
  OpenerScopeEntry entry;
  // A missing or null "app" leaves the default rule, none; a number, array or object makes the
  // whole value invalid.
  if (auto app = value.find("app"); app != value.end()) {
    if (app->is_boolean()) {
      entry.program.kind = app->get<bool>() ? OpenerProgramRule::Kind::any : OpenerProgramRule::Kind::none;
    } else if (app->is_string()) {
      entry.program.kind = OpenerProgramRule::Kind::named;
      entry.program.program = app->get<std::string>();
    } else if (!app->is_null()) {
      return bad();
    }
  }
  auto url = value.find("url");
  auto path = value.find("path");
  // A text "url" wins when both keys are present, and "path" is then ignored. A "url" of another
  // type is passed over, so a valid "path" beside it still yields an entry.
  if (url != value.end() && url->is_string()) {
    auto glob = LabelGlob::compile(url->get<std::string>());
    if (!glob.ok()) return std::move(glob).take_error();
    entry.url = std::move(glob).value();
    return entry;
  }
  if (path != value.end() && path->is_string()) {
    entry.path = make_fs_scope_entry(*path, identifier);
    return entry;
  }
  return bad();
}

bool opener_url_allowed(const OpenerScope& scope, std::string_view url, const std::optional<std::string>& with) {
  return allowed(scope, with, [&](const OpenerScopeEntry& e) { return e.url && e.url->matches(url); });
}

bool opener_path_allowed(const OpenerScope& scope, std::string_view path, const std::optional<std::string>& with) {
  // Judged once, ahead of the matching, so that deny and allow entries see the same text.
  std::string judged = judged_path(path);
  return allowed(scope, with, [&](const OpenerScopeEntry& e) {
    // An entry made from a "url", or one whose path carries no pattern, never matches here.
    return e.path && e.path->pattern && e.path->pattern->matches(judged);
  });
}

std::string not_allowed_url_message(std::string_view url, const std::optional<std::string>& with) {
  return "Not allowed to open url " + std::string(url) + with_suffix(with);
}

std::string not_allowed_path_message(std::string_view path, const std::optional<std::string>& with) {
  return "Not allowed to open path " + std::string(path) + with_suffix(with);
}

std::vector<std::string> opener_command(const std::string& opener, std::string_view target,
                                        const std::optional<std::string>& with) {
  // Always two elements, which the callers rely on when they index argv[0] and argv[1].
  return {with ? *with : opener, platform::opener_argument(target)};
}

std::string opener_click_script() {
  // Dumping the name as JSON yields a quoted and escaped literal that can be spliced into the
  // script as it is.
  const std::string bridge = Json(std::string(kPageBridge)).dump();
  // Runs after the body's listeners: a link that another listener already
  // handled arrives here cancelled and is left alone.
  return "var bridge = " + bridge +
         ";\n"
         "var schemes = [\"http:\", \"https:\", \"mailto:\", \"tel:\"];\n"
         "window.addEventListener(\"click\", function (event) {\n"
         "  if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;\n"
         "  var path = typeof event.composedPath === \"function\" ? event.composedPath() : [];\n"
         "  var anchor = null;\n"
         "  for (var i = 0; i < path.length; i++) {\n"
         "    if (path[i] instanceof HTMLAnchorElement) { anchor = path[i]; break; }\n"
         "  }\n"
         "  if (!anchor || !anchor.href) return;\n"
         "  if (anchor.target !== \"_blank\" && !event.ctrlKey && !event.shiftKey) return;\n"
         "  var url;\n"
         "  try { url = new URL(anchor.href); } catch (e) { return; }\n"
         "  if (url.origin === window.location.origin || schemes.indexOf(url.protocol) < 0) return;\n"
         "  event.preventDefault();\n"
         "  var call = window[bridge].invoke(\"plugin:opener|open_url\", { url: url.href });\n"
         "  if (call && typeof call.catch === \"function\") call.catch(function () {});\n"
         "});";
}

Result<void> OpenerService::setup(App& app, const Json& settings) {
  (void)settings;
  // An empty setting keeps the default opener.
  if (!app.config().opener_program.empty()) opener_ = app.config().opener_program;
  return success();
}

Result<OpenerScope> OpenerService::scope(App& app, const Invocation& call) const {
  // A provider given at construction replaces the authority's scope entirely; nothing is merged
  // with it.
  if (provider_) return provider_(app, call);
  OpenerScope scope;
  // Without an access authority the scope stays empty, which refuses every URL and path.
  if (!app.context().access) return scope;
  const std::string& id = app.config().identifier;
  auto convert = [&](const access::ScopeValue& v) { return make_opener_scope_entry(v, id); };
  FOLIAN_TRY(auto global, app.context().access->global_scope_for<OpenerScopeEntry>("opener", convert));
  FOLIAN_TRY(auto command, app.context().access->command_scope_for<OpenerScopeEntry>(call.grants, convert));
  // The global lists are copied before the call's own entries are appended, so entries of one call
  // do not reach the next.
  scope.allow = global->allow;
  scope.allow.insert(scope.allow.end(), command.allow.begin(), command.allow.end());
  scope.deny = global->deny;
  scope.deny.insert(scope.deny.end(), command.deny.begin(), command.deny.end());
  return scope;
}

Result<void> OpenerService::reveal_item_in_dir(const Invocation& c) const {
  FOLIAN_TRY(std::string path, args::get<std::string>(c, "path"));
  // The file manager is shown the folder that holds the item.
  char* real = ::realpath(path.c_str(), nullptr);
  // The item must exist, since realpath fails otherwise. Symbolic links are resolved too, so a
  // link is revealed in the folder of its destination.
  if (real == nullptr) return os_error(errno);
  std::string item = real;
  std::free(real);
  // The resolved path is absolute, so a slash is always found. "/home/a.txt" has its last slash at
  // 5 and gives "/home"; "/etc" has it at 0, and the minimum length of 1 gives "/" instead of an
  // empty text.
  std::string folder = item == "/" ? item : item.substr(0, std::max<std::size_t>(item.rfind('/'), 1));
  auto argv = opener_command(opener_, folder, std::nullopt);
  return platform::spawn_detached(argv[0], {argv[1]});
}

// The flag url picks the argument's name, the scope check and the refusal message together; the
// check must stay ahead of the spawn.
Result<void> OpenerService::open_target(App& app, const Invocation& c, bool url) const {
  FOLIAN_TRY(std::string target, args::get<std::string>(c, url ? "url" : "path"));
  FOLIAN_TRY(std::optional<std::string> with, args::optional<std::string>(c, "with"));
  FOLIAN_TRY(OpenerScope s, scope(app, c));
  if (url && !opener_url_allowed(s, target, with)) return error(not_allowed_url_message(target, with));
  if (!url && !opener_path_allowed(s, target, with)) return error(not_allowed_path_message(target, with));
  auto argv = opener_command(opener_, target, with);
  return platform::spawn_detached(argv[0], {argv[1]});
}

// Starting a program and resolving a path may block: all run on the blocking pool.
CommandTable OpenerService::make_commands() {
  // The handlers capture this, so the table is usable only while the service lives at the same
  // address. It is built while the object is still being constructed, which works because the
  // handlers are merely stored then.
  return CommandTable{
      {"open_url", CommandThread::blocking,
       [this](App& app, Invocation& c) { c.reply.from(open_target(app, c, true)); }},
      {"open_path", CommandThread::blocking,
       [this](App& app, Invocation& c) { c.reply.from(open_target(app, c, false)); }},
      {"reveal_item_in_dir", CommandThread::blocking,
       [this](App&, Invocation& c) { c.reply.from(reveal_item_in_dir(c)); }},
  };
}

// Passing false only empties the page script; the commands remain available.
std::unique_ptr<PageService> make_opener_service(bool open_links_on_click) {
  return std::make_unique<OpenerService>(open_links_on_click);
}

}  // namespace folian
