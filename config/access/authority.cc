/*
 * Classifies the page URL of a call as local or remote and decides from the resolved tables
 * whether a command may run. check_call lets unprefixed commands and the channel fetch command
 * through and hands the rest to match_grants, which reads the deny table before the allow table.
 * build_access_authority has to succeed first, since it fills the tables that the methods here
 * only read. Grants are returned as pointers into those tables, so they must not outlive the
 * authority.
 */
#include "config/access/authority.h"

namespace folian::access {

namespace {

// Parsed once, on first use; the dereference relies on the constant itself being a URL that
// parses.
const Url& builtin_origin() {
  static const Url builtin = *Url::parse(BuiltInAssetOrigin);
  return builtin;
}

bool names_localhost(const Url& url) {
  // A non-special URL keeps its host as written (an opaque host); an IP address
  // is never the domain name "localhost".
  return (url.host_kind() == Url::HostKind::domain || url.host_kind() == Url::HostKind::opaque) &&
         url.hostname() == "localhost";
}

}  // namespace

// The caller fixes the kind and the URL is not consulted for it, so parsed may be absent even on a
// local origin.
CallOrigin CallOrigin::local(std::string_view page_url) {
  return CallOrigin{Kind::local, std::string(page_url), Url::parse(page_url)};
}

CallOrigin CallOrigin::remote(std::string_view page_url) {
  return CallOrigin{Kind::remote, std::string(page_url), Url::parse(page_url)};
}

CallOrigin decide_call_origin(std::string_view page_url, std::span<const std::string_view> custom_schemes,
                              std::string_view base_url) {
  CallOrigin origin{CallOrigin::Kind::remote, std::string(page_url), Url::parse(page_url)};
  if (!origin.parsed) return origin;  // an unparseable URL is remote and matches no pattern
  const Url& url = *origin.parsed;
  const Url& builtin = builtin_origin();
  // A base URL that differs from the built-in one but does not parse leaves base null, which
  // switches off the base comparison below instead of failing the call.
  std::optional<Url> other_base;
  if (base_url != BuiltInAssetOrigin) other_base = Url::parse(base_url);
  const Url* base = base_url == BuiltInAssetOrigin ? &builtin : other_base ? &*other_base : nullptr;

  bool local = (url.scheme() == builtin.scheme() && names_localhost(url)) ||
               (base != nullptr && url.scheme() == base->scheme() && url.host_kind() == base->host_kind() &&
                url.hostname() == base->hostname() && url.port() == base->port());
  // Here the scheme alone decides; with the default list an "ipc:" URL is local whatever its host.
  for (auto scheme : custom_schemes) local = local || url.scheme() == scheme;
  if (local) origin.kind = CallOrigin::Kind::local;
  return origin;
}

bool is_checked_command(std::string_view command_text) { return command_text.substr(0, 7) == "plugin:"; }

std::string not_allowed_message(std::string_view command_text) {
  return "Command " + std::string(command_text) + " not allowed by ACL";
}
std::string plugin_not_found_message(std::string_view ns) { return "plugin " + std::string(ns) + " not found"; }
std::string command_not_found_message(std::string_view name) { return "Command " + std::string(name) + " not found"; }

AccessAuthority::AccessAuthority(PermissionCatalogue catalogue, ResolvedTables tables)
    : catalogue_(std::move(catalogue)), tables_(std::move(tables)), cache_(std::make_unique<Cache>()) {}

std::optional<std::vector<const ResolvedGrant*>> AccessAuthority::match_grants(std::string_view key,
                                                                               std::string_view window_label,
                                                                               std::string_view webview_label,
                                                                               const CallOrigin& origin) const {
  // The key's presence is enough to refuse: the windows, web views and origin of the denied grants
  // are not compared.
  if (tables_.deny.find(key) != tables_.deny.end()) return std::nullopt;
  auto found = tables_.allow.find(key);
  if (found == tables_.allow.end()) return std::nullopt;
  std::vector<const ResolvedGrant*> kept;
  for (const auto& grant : found->second) {
    // The two kinds never cross: a remote pattern does not admit a local page. parsed is tested
    // before it is dereferenced, so a remote URL that did not parse matches no grant.
    bool origin_ok = grant.origin == ResolvedGrant::Origin::local
                         ? origin.is_local()
                         : !origin.is_local() && origin.parsed && grant.remote->matches(*origin.parsed);
    if (!origin_ok) continue;
    // One match in either list is enough; a grant whose two lists are both empty admits no call.
    bool label_ok = false;
    for (const auto& p : *grant.webviews) label_ok = label_ok || p.matches(webview_label);
    for (const auto& p : *grant.windows) label_ok = label_ok || p.matches(window_label);
    if (label_ok) kept.push_back(&grant);
  }
  // Success therefore always carries at least one grant, which lets check_call use an empty list
  // to mean "not checked".
  if (kept.empty()) return std::nullopt;
  return kept;
}

Result<std::vector<const ResolvedGrant*>> AccessAuthority::check_call(std::string_view command_text,
                                                                      std::string_view window_label,
                                                                      std::string_view webview_label,
                                                                      const CallOrigin& origin,
                                                                      std::string_view channel_fetch_command) const {
  if (!is_checked_command(command_text) || command_text == channel_fetch_command)
    return std::vector<const ResolvedGrant*>{};
  auto grants = match_grants(command_text, window_label, webview_label, origin);
  if (!grants) return error(not_allowed_message(command_text));
  return std::move(*grants);
}

const ScopeValueLists& AccessAuthority::global_scope_values(std::string_view ns) const {
  // Static, so that the returned reference stays valid after the call. Keys are stored without a
  // leading "core:", so "core:window" is looked up as "window".
  static const ScopeValueLists kNone;
  auto found = tables_.global_scopes.find(ns);
  return found == tables_.global_scopes.end() ? kNone : found->second;
}

Result<AccessAuthority> build_access_authority() {
  FOLIAN_TRY(auto catalogue, builtin_catalogue());
  FOLIAN_TRY(auto capability, builtin_capability_main());
  // Resolving comes before the catalogue is moved away; the tables keep copies of its scope values
  // and no pointers into it.
  FOLIAN_TRY(auto tables, resolve_tables({capability}, catalogue));
  return AccessAuthority(std::move(catalogue), std::move(tables));
}

}  // namespace folian::access
