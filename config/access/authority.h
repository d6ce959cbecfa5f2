// The access authority: decides for each call of a page service's command
// whether it may run, and hands the file service and the link opener the scope
// values within which they work.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "config/access/origin.h"
#include "config/access/permissions.h"
#include "config/access/resolve.h"
#include "support/result.h"
#include "support/url.h"

namespace folian::access {

// Where a call comes from, as the check sees it.
struct CallOrigin {
  enum class Kind { local, remote };
  Kind kind = Kind::remote;
  std::string url;           // the page URL that decided the origin
  std::optional<Url> parsed;  // the page URL parsed; absent when it does not parse

  static CallOrigin local(std::string_view page_url = BuiltInAssetOrigin);
  static CallOrigin remote(std::string_view page_url);
  bool is_local() const { return kind == Kind::local; }
};

// The custom URL schemes that the web views register: the built-in asset
// scheme and the command protocol's.
inline constexpr std::string_view kWebViewCustomSchemes[] = {"folian", "ipc"};

// Decides the origin of a call from its page URL: local for a page at the
// built-in asset origin, at the application's base URL, or under one of the
// web views' custom schemes; otherwise remote, carrying the URL.
CallOrigin decide_call_origin(std::string_view page_url,
                              std::span<const std::string_view> custom_schemes = kWebViewCustomSchemes,
                              std::string_view base_url = BuiltInAssetOrigin);

// Whether the bridge checks a command text at all: only page-service commands
// ("plugin:..."), since the host's own commands are never checked.
bool is_checked_command(std::string_view command_text);

// The texts that reach the page.
std::string not_allowed_message(std::string_view command_text);  // "Command X not allowed by ACL"
std::string plugin_not_found_message(std::string_view ns);       // "plugin X not found"
std::string command_not_found_message(std::string_view name);    // "Command X not found"

// Scope values converted into a service's own entry type.
template <class Entry>
struct ScopeLists {
  std::vector<Entry> allow;
  std::vector<Entry> deny;
};

class AccessAuthority {
 public:
  AccessAuthority(PermissionCatalogue catalogue, ResolvedTables tables);

  // The grants of `key` that admit a call from this window, web view and
  // origin, in allow-list order; nullopt when the call is refused.
  std::optional<std::vector<const ResolvedGrant*>> match_grants(std::string_view key, std::string_view window_label,
                                                                std::string_view webview_label,
                                                                const CallOrigin& origin) const;

  // The check of one call as the bridge runs it: a host command (no "plugin:"
  // prefix) and the bridge's own channel fetch command pass unchecked with no
  // grants; any other command must match, or the result is the refusal text
  // "Command <text> not allowed by ACL".
  Result<std::vector<const ResolvedGrant*>> check_call(std::string_view command_text, std::string_view window_label,
                                                       std::string_view webview_label, const CallOrigin& origin,
                                                       std::string_view channel_fetch_command) const;

  // The namespace's global scope values as stored; two empty lists when the
  // namespace has none.
  const ScopeValueLists& global_scope_values(std::string_view ns) const;

  // The namespace's global scope converted by `convert` (ScopeValue ->
  // Result<Entry>), once per namespace and entry type for the whole run; a value
  // that fails to convert fails the call with the conversion's message and is
  // tried again next time.
  template <class Entry, class Convert>
  Result<std::shared_ptr<const ScopeLists<Entry>>> global_scope_for(std::string_view ns, Convert&& convert) const {
    return cached<Entry>("global:" + std::string(ns),
                         [&] { return convert_lists<Entry>(global_scope_values(ns), convert); });
  }

  // The command scopes named by the scope ids of `grants`, converted the same
  // way; two empty lists when no grant names a scope id.
  template <class Entry, class Convert>
  Result<ScopeLists<Entry>> command_scope_for(const std::vector<const ResolvedGrant*>& grants,
                                              Convert&& convert) const {
    ScopeLists<Entry> out;
    for (const auto* grant : grants) {
      if (!grant->scope_id) continue;
      auto found = tables_.command_scopes.find(*grant->scope_id);
      if (found == tables_.command_scopes.end()) continue;
      FOLIAN_TRY(auto lists, cached<Entry>("command:" + std::to_string(*grant->scope_id),
                                           [&] { return convert_lists<Entry>(found->second, convert); }));
      out.allow.insert(out.allow.end(), lists->allow.begin(), lists->allow.end());
      out.deny.insert(out.deny.end(), lists->deny.begin(), lists->deny.end());
    }
    return out;
  }

  const PermissionCatalogue& catalogue() const { return catalogue_; }
  const ResolvedTables& tables() const { return tables_; }

 private:
  struct Slot {
    std::mutex mutex;  // held while this one slot converts, so it converts once
    std::shared_ptr<const void> value;
  };
  struct Cache {
    std::mutex mutex;  // held only to find or add a slot
    std::map<std::pair<std::string, std::type_index>, std::shared_ptr<Slot>> slots;
  };

  template <class Entry, class Convert>
  static Result<std::shared_ptr<const ScopeLists<Entry>>> convert_lists(const ScopeValueLists& values,
                                                                        Convert& convert) {
    auto lists = std::make_shared<ScopeLists<Entry>>();
    for (const auto& v : values.allow) {
      Result<Entry> entry = convert(v);
      if (!entry.ok()) return std::move(entry).take_error();
      lists->allow.push_back(std::move(entry).value());
    }
    for (const auto& v : values.deny) {
      Result<Entry> entry = convert(v);
      if (!entry.ok()) return std::move(entry).take_error();
      lists->deny.push_back(std::move(entry).value());
    }
    return std::shared_ptr<const ScopeLists<Entry>>(std::move(lists));
  }

  template <class Entry, class Fill>
  Result<std::shared_ptr<const ScopeLists<Entry>>> cached(std::string key, Fill&& fill) const {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(cache_->mutex);
      auto& s = cache_->slots[{std::move(key), std::type_index(typeid(Entry))}];
      if (!s) s = std::make_shared<Slot>();
      slot = s;
    }
    std::lock_guard lock(slot->mutex);
    if (slot->value) return std::static_pointer_cast<const ScopeLists<Entry>>(slot->value);
    Result<std::shared_ptr<const ScopeLists<Entry>>> made = fill();
    if (made.ok()) slot->value = made.value();
    return made;
  }

  PermissionCatalogue catalogue_;
  ResolvedTables tables_;
  std::unique_ptr<Cache> cache_;
};

// Builds the authority from the compiled-in catalogue and capability "main",
// resolving the tables once. Fails when a permission identifier of the
// capability breaks the identifier rules or the data cannot be resolved; start-up
// turns that into its fatal stop.
Result<AccessAuthority> build_access_authority();

}  // namespace folian::access
