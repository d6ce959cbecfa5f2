// Resolution of capabilities through the catalogue into the tables that the
// access check reads: the allow-list of command keys with their grants, the
// denied list, the command scopes and the global scopes per namespace.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/access/permissions.h"
#include "support/glob.h"
#include "support/result.h"
#include "support/url_pattern.h"

namespace folian::access {

using RemoteOriginPattern = UrlPattern;

// One way in which a command key may be called.
struct ResolvedGrant {
  enum class Origin { local, remote };
  Origin origin = Origin::local;
  std::shared_ptr<const RemoteOriginPattern> remote;  // set for a remote grant
  std::shared_ptr<const std::vector<LabelGlob>> windows;
  std::shared_ptr<const std::vector<LabelGlob>> webviews;
  std::optional<std::uint64_t> scope_id;
};

// Command key -> grants in resolution order; keys in byte order.
using CommandAllowList = std::map<std::string, std::vector<ResolvedGrant>, std::less<>>;

struct ResolvedTables {
  CommandAllowList allow;
  CommandAllowList deny;
  std::map<std::uint64_t, ScopeValueLists> command_scopes;
  std::map<std::string, ScopeValueLists, std::less<>> global_scopes;
};

// "plugin:" + namespace + "|" + command, with a leading "core:" of the
// namespace dropped.
std::string command_key(std::string_view ns, std::string_view command);

// Resolves the capabilities in order. Fails on a reference to a namespace or
// name that the catalogue lacks, on a group that contains itself, and on a
// pattern that cannot be compiled.
Result<ResolvedTables> resolve_tables(const std::vector<CapabilityRecord>& capabilities,
                                      const PermissionCatalogue& catalogue);

// The tables as JSON, grant by grant, for comparison and inspection.
nlohmann::ordered_json tables_to_json(const ResolvedTables& tables);

}  // namespace folian::access
