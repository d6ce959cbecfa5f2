/*
 * Serves the app's version, the framework's version and two path helpers, through command tables
 * built on first use. The directory handler checks its arguments one by one, and the first bad one
 * answers the call as a failure before anything is resolved. join_paths works on the text alone
 * and never looks at the disk, while resolve_directory starts from the folder the platform gives
 * for a number.
 */
#include "services/framework_ns/namespaces.h"

#include "framework/app.h"
#include "framework/args.h"
#include "framework/names.h"
#include "services/framework_ns/base_dirs.h"

namespace folian {

const CommandTable* AppNamespace::commands() const {
  static const CommandTable kCommands = {
      {"version", CommandThread::main,
       [](App& app, Invocation& call) {
         call.reply.ok(app.config().version ? Json(*app.config().version) : Json(nullptr));
       }},
      {kFrameworkVersionCommand, CommandThread::main,
       [](App&, Invocation& call) { call.reply.ok(std::string(kFrameworkVersion)); }},
  };
  return &kCommands;
}

// Works in two passes: the parts are glued with "/", then split again onto a stack of components
// that ".." pops. A later part starting with "/" does not restart the path, so "/a" and "/b" give
// "/a/b".
std::string join_paths(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    joined += p;
    if (!p.empty() && p.back() != '/' && p.back() != '\\') joined += '/';
  }
  std::string out;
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
      // With nothing left to pop the ".." is dropped: "/a", "..", "..", "b" gives "/b".
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(std::move(comp));
  }
  if (leading_root) out = "/";
  for (const auto& c : stack) {
    if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
    out += c;
  }
  // Only a relative path can end up empty, as "a" followed by ".." does; a rooted one already
  // holds "/".
  if (out.empty()) return ".";
  return out;
}

Result<std::string> resolve_directory(int directory, const std::optional<std::string>& path,
                                      const std::string& identifier) {
  // The cast checks no range: resolve_directory_command tests the number with valid_base_directory
  // before it calls here.
  auto dir = static_cast<BaseDirectory>(directory);
  FOLIAN_TRY(std::string base, resolve_base_directory(dir, identifier));
  if (!path) return base;
  std::string rest = *path;
  // The rewritten path never starts with "/", so the absolute-path case below cannot take it:
  // "../a//b" becomes "_up_/a/b" and "/etc/x" becomes "_root_/etc/x".
  if (dir == BaseDirectory::resource) {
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

namespace {

void resolve_directory_command(App& app, Invocation& call) {
  auto dir = args::get<std::uint16_t>(call, "directory");
  if (!dir.ok()) return call.reply.fail(dir.error());
  if (!valid_base_directory(dir.value()))
    return call.reply.fail(args::invalid_args("directory", call.command,
                                              "unknown variant `" + std::to_string(dir.value()) +
                                                  "`, expected a base directory number from 1 to 23"));
  auto path = args::optional<std::string>(call, "path");
  if (!path.ok()) return call.reply.fail(path.error());
  auto r = resolve_directory(dir.value(), path.value(), app.config().identifier);
  if (!r.ok()) return call.reply.fail(r.error());
  call.reply.ok(r.value());
}

}  // namespace

const CommandTable* PathNamespace::commands() const {
  static const CommandTable kCommands = {
      {"resolve_directory", CommandThread::main, resolve_directory_command},
      decoded_command("join", CommandThread::main,
                      [](const Invocation& call) { return args::get<std::vector<std::string>>(call, "paths"); },
                      [](App&, Invocation& call, std::vector<std::string> paths) { call.reply.ok(join_paths(paths)); }),
  };
  return &kCommands;
}

}  // namespace folian
