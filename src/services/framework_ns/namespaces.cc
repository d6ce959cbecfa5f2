/*
 * Answers the page's questions about the application's version and about paths. Each handler looks
 * at the command, replies exactly once when it knows it, and returns false otherwise so the call
 * stays unanswered. The path work is done on text alone in two free functions; neither looks at
 * the disk to see whether a result exists.
 */
#include "services/framework_ns/namespaces.h"

#include "framework/app.h"
#include "framework/args.h"
#include "framework/names.h"
#include "services/framework_ns/base_dirs.h"

namespace folian {

bool AppNamespace::handle(App& app, Invocation& call) {
  if (call.command == "version") {
    // An application configured without a version answers null.
    call.reply.ok(app.config().version ? Json(*app.config().version) : Json(nullptr));
    return true;
  }
  if (call.command == kFrameworkVersionCommand) {
    call.reply.ok(std::string(kFrameworkVersion));
    return true;
  }
  return false;
}

// Works in two passes: the parts are glued with "/" between them, then split again and rebuilt
// from a stack of components. A later part with a leading slash does not start over: "/a" and "/b"
// give "/a/b".
std::string join_paths(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    joined += p;
    if (!p.empty() && p.back() != '/' && p.back() != '\\') joined += '/';
  }
  std::string out;
  // Remembered now because splitting at the slashes loses the leading one.
  bool leading_root = !joined.empty() && joined.front() == '/';
  std::vector<std::string> stack;
  std::size_t i = 0;
  while (i < joined.size()) {
    while (i < joined.size() && joined[i] == '/') ++i;
    std::size_t start = i;
    while (i < joined.size() && joined[i] != '/') ++i;
    if (i == start) continue;
    std::string comp = joined.substr(start, i - start);
    if (comp == ".") continue;
    if (comp == "..") {
      // A ".." with nothing left to remove is dropped, so "/a" joined with "../../b" gives "/b".
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(std::move(comp));
  }
  if (leading_root) out = "/";
  for (const auto& c : stack) {
    // A component that ends in a backslash counts as already separated.
    if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
    out += c;
  }
  if (out.empty()) return ".";
  return out;
}

// The base is resolved first, so an absolute path still fails when its base folder is unknown. The
// number must have been range-checked by the caller, since the cast accepts any integer.
Result<std::string> resolve_directory(int directory, const std::optional<std::string>& path,
                                      const std::string& identifier) {
  auto dir = static_cast<BaseDirectory>(directory);
  FOLIAN_TRY(std::string base, resolve_base_directory(dir, identifier));
  if (!path) return base;
  std::string rest = *path;
  if (dir == BaseDirectory::resource) {
    // Rewrites the path one component at a time, so "/x/../y" becomes "_root_/x/_up_/y". The
    // result never starts with a slash, and the absolute-path return below is therefore not taken
    // for the resource folder.
    std::string safe;
    std::size_t i = 0;
    if (!rest.empty() && rest.front() == '/') {
      safe = "_root_";
      while (i < rest.size() && rest[i] == '/') ++i;
    }
    while (i < rest.size()) {
      std::size_t start = i;
      while (i < rest.size() && rest[i] != '/') ++i;
      std::string comp = rest.substr(start, i - start);
      if (!safe.empty() && safe.back() != '/') safe += '/';
      safe += comp == ".." ? "_up_" : comp;
      while (i < rest.size() && rest[i] == '/') ++i;
    }
    rest = safe;
  }
  if (!rest.empty() && rest.front() == '/') return rest;
  if (rest.empty()) return base;
  return base + (base.back() == '/' ? "" : "/") + rest;
}

// The comma expressions send the failure and report the command as handled in one step; returning
// false there would claim the command is unknown.
bool PathNamespace::handle(App& app, Invocation& call) {
  if (call.command == "resolve_directory") {
    auto dir = args::get<std::uint16_t>(call, "directory");
    if (!dir.ok()) return call.reply.fail(dir.error()), true;
    if (!valid_base_directory(dir.value())) {
      call.reply.fail(args::invalid_args("directory", call.command,
                                         "unknown variant `" + std::to_string(dir.value()) +
                                             "`, expected a base directory number from 1 to 23"));
      return true;
    }
    auto path = args::optional<std::string>(call, "path");
    if (!path.ok()) return call.reply.fail(path.error()), true;
    auto r = resolve_directory(dir.value(), path.value(), app.config().identifier);
    if (!r.ok()) return call.reply.fail(r.error()), true;
    call.reply.ok(r.value());
    return true;
  }
  if (call.command == "join") {
    auto paths = args::get<std::vector<std::string>>(call, "paths");
    if (!paths.ok()) return call.reply.fail(paths.error()), true;
    call.reply.ok(join_paths(paths.value()));
    return true;
  }
  return false;
}

}  // namespace folian
