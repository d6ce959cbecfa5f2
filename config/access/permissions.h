// The permission model: the catalogue of permissions that a capability may
// name, the capability records themselves, and the rules for permission
// identifiers. Plain data; the resolution into allow-lists is in resolve.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace folian::access {

// A JSON-like scope value; objects keep their keys in byte order, which is how
// nlohmann::json stores them.
using ScopeValue = nlohmann::json;
using ScopeValueList = std::vector<ScopeValue>;

struct ScopeValueLists {
  ScopeValueList allow;
  ScopeValueList deny;
};

struct PermissionEntry {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::string> description;
  std::optional<ScopeValueList> scope_allow;
  std::optional<ScopeValueList> scope_deny;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // bare names, or full identifiers of other namespaces
};

struct NamespaceManifest {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, PermissionEntry, std::less<>> entries;
  std::map<std::string, PermissionGroup, std::less<>> groups;
};

// Namespace key ("core", "core:window", "fs", ...) -> manifest, in byte order.
using PermissionCatalogue = std::map<std::string, NamespaceManifest, std::less<>>;

struct PermissionReference {
  std::string identifier;
  std::optional<ScopeValueList> allow;  // inline scope values of the capability
  std::optional<ScopeValueList> deny;
};

struct CapabilityRecord {
  std::string identifier;
  std::string description;
  bool local = false;
  std::optional<std::vector<std::string>> remote_urls;  // RemoteOriginPattern texts
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<PermissionReference> permissions;
  std::optional<std::vector<std::string>> platforms;
};

// Identifiers may not begin with this prefix: it is kept for the framework's own
// plug-in packages.
inline constexpr std::string_view kReservedIdentifierPrefix = "folian-plugin";

// Checks a permission identifier against the identifier rules; the error names
// the identifier and the rule it breaks.
Result<void> validate_identifier(std::string_view identifier);

// Splits at the last ":" into (namespace, name); no ":" gives no namespace.
std::pair<std::optional<std::string_view>, std::string_view> split_identifier(std::string_view identifier);

// Reads the catalogue and a capability from their JSON form (the files in
// config/access/). The capability's references are checked against the
// identifier rules here, so a broken one is refused when the capability is built.
Result<PermissionCatalogue> catalogue_from_json(const nlohmann::json& data);
Result<CapabilityRecord> capability_from_json(const nlohmann::json& data);

// The compiled-in catalogue and capability "main".
Result<PermissionCatalogue> builtin_catalogue();
Result<CapabilityRecord> builtin_capability_main();

}  // namespace folian::access
