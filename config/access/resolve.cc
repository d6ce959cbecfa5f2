/*
 * Flattens capabilities into the lookup tables of the access check. For each capability that
 * applies to this platform, resolve_tables compiles the label and URL patterns, expands each
 * permission reference through nested groups into single entries, and files each entry's commands
 * under command_key. Scope values go either to a numbered command scope that the grants point to
 * or to the namespace's global scope. The first error ends the whole resolution, so no partly
 * filled tables are returned. tables_to_json writes the result out in table order.
 */
#include "config/access/resolve.h"

namespace folian::access {

namespace {

// The platform this host is built for, as capabilities and entries name it.
constexpr std::string_view kCurrentPlatform = "linux";

// Groups nest only a few levels; anything deeper is a cycle in the data.
constexpr int kMaxGroupDepth = 16;

// ns is the namespace in which the entry was found, which can differ from that of the reference.
// entry points into the catalogue, which must stay unchanged while these are in use.
struct ExpandedEntry {
  std::string ns;
  const PermissionEntry* entry;
};

// An absent list means every platform, while a list that is present but empty means none.
bool applies_here(const std::optional<std::vector<std::string>>& platforms) {
  if (!platforms) return true;
  for (const auto& p : *platforms)
    if (p == kCurrentPlatform) return true;
  return false;
}

// Walks groups depth first and appends entries in member order. Nothing is deduplicated: an entry
// reached through two groups is appended twice and later yields its grants twice. After an error,
// out may hold the entries found so far.
Result<void> expand(const PermissionCatalogue& catalogue, std::string_view ns, std::string_view name, int depth,
                    std::vector<ExpandedEntry>& out) {
  std::string full = std::string(ns) + ":" + std::string(name);
  // The reference itself is depth 0, so depth 16 still resolves and 17 fails. Without this check a
  // group that contains itself would recurse without end.
  if (depth > kMaxGroupDepth) return error("permission `" + full + "` is part of a cycle of groups");
  auto manifest = catalogue.find(ns);
  if (manifest == catalogue.end()) return error("permission `" + full + "` names no known namespace");
  const std::vector<std::string>* members = nullptr;
  // "default" is looked up only as the default group, never among the named groups or entries. For
  // other names a group wins over an entry of the same name.
  if (name == "default") {
    if (!manifest->second.default_group) return error("namespace `" + std::string(ns) + "` has no default group");
    members = &manifest->second.default_group->members;
  } else if (auto g = manifest->second.groups.find(name); g != manifest->second.groups.end()) {
    members = &g->second.members;
  } else if (auto e = manifest->second.entries.find(name); e != manifest->second.entries.end()) {
    out.push_back({std::string(ns), &e->second});
    return success();
  } else {
    return error("permission `" + full + "` is not in the catalogue");
  }
  for (const auto& member : *members) {
    // The split is at the last colon: "core:window:default" gives "core:window" and "default". A
    // bare member has no namespace of its own and stays in the one being expanded.
    auto [member_ns, member_name] = split_identifier(member);
    FOLIAN_TRY_VOID(expand(catalogue, member_ns.value_or(ns), member_name, depth + 1, out));
  }
  return success();
}

// Compiled once per capability; its grants share the result through the pointer instead of copying
// the globs.
Result<std::shared_ptr<const std::vector<LabelGlob>>> compile_labels(const std::vector<std::string>& patterns) {
  auto out = std::make_shared<std::vector<LabelGlob>>();
  for (const auto& p : patterns) {
    FOLIAN_TRY(auto glob, LabelGlob::compile(p));
    out->push_back(std::move(glob));
  }
  return std::shared_ptr<const std::vector<LabelGlob>>(std::move(out));
}

void append(ScopeValueList& to, const std::optional<ScopeValueList>& from) {
  if (from) to.insert(to.end(), from->begin(), from->end());
}

nlohmann::ordered_json lists_to_json(const ScopeValueLists& lists) {
  nlohmann::ordered_json j;
  j["allow"] = nlohmann::ordered_json::array();
  j["deny"] = nlohmann::ordered_json::array();
  // The text round trip carries a value into the ordered JSON type; its keys arrive in byte order
  // and keep it.
  for (const auto& v : lists.allow) j["allow"].push_back(nlohmann::ordered_json::parse(v.dump()));
  for (const auto& v : lists.deny) j["deny"].push_back(nlohmann::ordered_json::parse(v.dump()));
  return j;
}

nlohmann::ordered_json list_to_json(const CommandAllowList& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, grants] : list) {
    // An ordered object stores its members in a vector, so adding a key can move the earlier ones;
    // arr is used only until the next key is added.
    auto& arr = out[key] = nlohmann::ordered_json::array();
    for (const auto& g : grants) {
      nlohmann::ordered_json j;
      j["origin"] = g.origin == ResolvedGrant::Origin::local ? "local" : "remote";
      if (g.remote) j["pattern"] = g.remote->text();
      j["windows"] = nlohmann::ordered_json::array();
      for (const auto& w : *g.windows) j["windows"].push_back(w.text());
      j["webviews"] = nlohmann::ordered_json::array();
      for (const auto& w : *g.webviews) j["webviews"].push_back(w.text());
      j["scope_id"] = g.scope_id ? nlohmann::ordered_json(*g.scope_id) : nlohmann::ordered_json(nullptr);
      arr.push_back(std::move(j));
    }
  }
  return out;
}

}  // namespace

// Must produce exactly the text that a page sends, since match_grants looks that text up
// unchanged: ("core:window", "close") gives "plugin:window|close", and ("fs", "read") gives
// "plugin:fs|read".
std::string command_key(std::string_view ns, std::string_view command) {
  if (ns.substr(0, 5) == "core:") ns.remove_prefix(5);
  std::string key = "plugin:";
  key += ns;
  key += '|';
  key += command;
  return key;
}

Result<ResolvedTables> resolve_tables(const std::vector<CapabilityRecord>& capabilities,
                                      const PermissionCatalogue& catalogue) {
  ResolvedTables tables;
  // Counts on across capabilities, so an id is never reused within one set of tables.
  std::uint64_t next_scope_id = 1;
  for (const auto& cap : capabilities) {
    // Tested before anything is compiled, so bad patterns or unknown references in a capability
    // for another platform cause no error.
    if (!applies_here(cap.platforms)) continue;
    FOLIAN_TRY(auto windows, compile_labels(cap.windows));
    FOLIAN_TRY(auto webviews, compile_labels(cap.webviews));
    std::vector<std::shared_ptr<const RemoteOriginPattern>> remotes;
    if (cap.remote_urls) {
      for (const auto& text : *cap.remote_urls) {
        FOLIAN_TRY(auto pattern, UrlPattern::compile(text));
        remotes.push_back(std::make_shared<const RemoteOriginPattern>(std::move(pattern)));
      }
    }
    // Gives the local grant first, then one per remote pattern. With local set and two remote URLs
    // each command gets three grants; with neither the result is empty.
    auto grants_for = [&](std::optional<std::uint64_t> scope_id) {
      std::vector<ResolvedGrant> grants;
      if (cap.local) grants.push_back({ResolvedGrant::Origin::local, nullptr, windows, webviews, scope_id});
      for (const auto& r : remotes) grants.push_back({ResolvedGrant::Origin::remote, r, windows, webviews, scope_id});
      return grants;
    };

    for (const auto& ref : cap.permissions) {
      auto [ns, name] = split_identifier(ref.identifier);
      if (!ns) return error("permission `" + ref.identifier + "` of capability `" + cap.identifier +
                            "` names no namespace");
      std::vector<ExpandedEntry> entries;
      FOLIAN_TRY_VOID(expand(catalogue, *ns, name, 0, entries));
      for (const auto& [entry_ns, entry] : entries) {
        if (!applies_here(entry->platforms)) continue;
        ScopeValueLists scope;
        append(scope.allow, entry->scope_allow);
        append(scope.deny, entry->scope_deny);
        // Inline values follow the entry's own and are added for each entry the reference expands
        // to; a group of three entries puts them into three separate scopes.
        append(scope.allow, ref.allow);
        append(scope.deny, ref.deny);
        bool has_scope = !scope.allow.empty() || !scope.deny.empty();
        bool has_commands = !entry->allowed_commands.empty() || !entry->denied_commands.empty();

        // An entry with commands carries its scope values as a command scope of
        // its own grants; one without commands widens its whole namespace.
        std::optional<std::uint64_t> scope_id;
        // One id serves all commands of the entry: with two allowed commands, a local grant and
        // one remote pattern, four grants carry the same id.
        if (has_scope && has_commands) {
          scope_id = next_scope_id++;
          tables.command_scopes.emplace(*scope_id, scope);
        }
        for (const auto& command : entry->allowed_commands) {
          auto& list = tables.allow[command_key(entry_ns, command)];
          for (auto& g : grants_for(scope_id)) list.push_back(std::move(g));
        }
        for (const auto& command : entry->denied_commands) {
          // Indexing creates the key even when grants_for returns nothing, and match_grants
          // refuses on the key alone.
          auto& list = tables.deny[command_key(entry_ns, command)];
          for (auto& g : grants_for(scope_id)) list.push_back(std::move(g));
        }
        if (has_scope && !has_commands) {
          // Drops the same prefix as command_key, so commands and global scopes go by one
          // namespace name. Values from several entries and capabilities accumulate here, not tied
          // to a window or origin.
          std::string key = entry_ns.substr(0, 5) == "core:" ? entry_ns.substr(5) : entry_ns;
          auto& global = tables.global_scopes[key];
          global.allow.insert(global.allow.end(), scope.allow.begin(), scope.allow.end());
          global.deny.insert(global.deny.end(), scope.deny.begin(), scope.deny.end());
        }
      }
    }
  }
  return tables;
}

nlohmann::ordered_json tables_to_json(const ResolvedTables& tables) {
  nlohmann::ordered_json out;
  out["allow"] = list_to_json(tables.allow);
  out["deny"] = list_to_json(tables.deny);
  out["command_scopes"] = nlohmann::ordered_json::object();
  // JSON object keys must be strings, but the map is walked by number and the ordered object keeps
  // that order, so "2" comes before "10".
  for (const auto& [id, lists] : tables.command_scopes) out["command_scopes"][std::to_string(id)] = lists_to_json(lists);
  out["global_scopes"] = nlohmann::ordered_json::object();
  for (const auto& [ns, lists] : tables.global_scopes) out["global_scopes"][ns] = lists_to_json(lists);
  // The published form says whether the host's own (bare-named) commands are
  // checked too: they never are.
  out["host_commands_checked"] = false;
  return out;
}

}  // namespace folian::access
