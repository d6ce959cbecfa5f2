/*
 * Turns JSON into catalogue and capability structs, and holds the rules for permission
 * identifiers. The builtin functions parse JSON text linked into the binary and hand it to the
 * same converters that a caller can use directly. Conversion stops at the first error, so a
 * half-filled struct is never returned. Whether a reference names something in the catalogue is
 * not tested here; resolution does that.
 */
#include "config/access/permissions.h"

// Start and end symbols around embedded text: the arrays have no size here, and the length is the
// distance between the two addresses.
extern "C" const unsigned char folian_access_catalogue_begin[], folian_access_catalogue_end[];
extern "C" const unsigned char folian_access_capability_main_begin[], folian_access_capability_main_end[];

namespace folian::access {

namespace {

// Counts the whole identifier, namespace and colons included. The error text in
// validate_identifier spells the number out, so change both together.
constexpr std::size_t kMaxIdentifierLength = 116;

bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

Error refuse(std::string_view identifier, std::string_view why) {
  return error("invalid permission identifier `" + std::string(identifier) + "`: " + std::string(why));
}

// Reads an optional member of `object` into `out`; a member of the wrong type is
// an error.
template <class T>
Result<void> read_member(const nlohmann::json& object, const char* key, std::optional<T>& out) {
  // A missing member and an explicit null are treated alike: out keeps what it held before the
  // call.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return success();
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception& e) {
    return error(std::string("bad permission data member `") + key + "`: " + e.what());
  }
  return success();
}

template <class T>
Result<void> read_member(const nlohmann::json& object, const char* key, T& out) {
  // Picks the optional overload, the more specialised match for this argument, so the call is not
  // recursive. An absent or null member leaves the struct's own default in place, such as local
  // staying false.
  std::optional<T> value;
  FOLIAN_TRY_VOID(read_member(object, key, value));
  if (value) out = std::move(*value);
  return success();
}

Result<PermissionGroup> group_from_json(std::string identifier, const nlohmann::json& data) {
  if (!data.is_object()) return error("permission group `" + identifier + "` is not an object");
  PermissionGroup group;
  group.identifier = std::move(identifier);
  FOLIAN_TRY_VOID(read_member(data, "description", group.description));
  FOLIAN_TRY_VOID(read_member(data, "members", group.members));
  return group;
}

Result<nlohmann::json> parse_embedded(const unsigned char* begin, const unsigned char* end, const char* what) {
  auto parsed = nlohmann::json::parse(begin, end, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return error(std::string("the built-in ") + what + " is not valid JSON");
  return parsed;
}

}  // namespace

Result<void> validate_identifier(std::string_view id) {
  if (id.empty()) return refuse(id, "empty");
  if (id.size() > kMaxIdentifierLength) return refuse(id, "longer than 116 characters");
  // No colon is required after the prefix, so folian-plugin-x and folian-pluginx are both refused.
  if (id.substr(0, kReservedIdentifierPrefix.size()) == kReservedIdentifierPrefix)
    return refuse(id, "the prefix is reserved");
  std::size_t colons = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (!is_letter_or_digit(c) && c != '-' && c != ':') return refuse(id, "only letters, digits, \"-\" and \":\"");
    if (c == ':') {
      ++colons;
      // Looks at both neighbours of the colon: fs-:read and fs:-read are refused, while
      // fs:allow-read passes. The index tests keep the look-ups inside the text when the colon is
      // first or last.
      if ((i > 0 && id[i - 1] == '-') || (i + 1 < id.size() && id[i + 1] == '-'))
        return refuse(id, "\"-\" next to \":\"");
    }
  }
  if (!is_letter_or_digit(id.front())) return refuse(id, "must begin with a letter or digit");
  if (id.back() == '-' || id.back() == ':') return refuse(id, "must not end in \"-\" or \":\"");
  // Namespaces below core hold a colon of their own, so core:window:allow-close passes with two,
  // but fs:read:all is refused.
  if (colons > 1 && id.substr(0, 5) != "core:") return refuse(id, "more than one \":\"");
  return success();
}

std::pair<std::optional<std::string_view>, std::string_view> split_identifier(std::string_view id) {
  // The last colon divides because a namespace may contain one: core:window:allow-close gives
  // core:window and allow-close. Both views point into the caller's text and must not outlive it.
  auto colon = id.rfind(':');
  if (colon == std::string_view::npos) return {std::nullopt, id};
  return {id.substr(0, colon), id.substr(colon + 1)};
}

Result<PermissionCatalogue> catalogue_from_json(const nlohmann::json& data) {
  if (!data.is_object()) return error("the permission catalogue is not an object");
  PermissionCatalogue catalogue;
  for (const auto& [key, ns] : data.items()) {
    if (!ns.is_object()) return error("permission namespace `" + key + "` is not an object");
    NamespaceManifest manifest;
    if (auto d = ns.find("default"); d != ns.end() && !d->is_null()) {
      FOLIAN_TRY(manifest.default_group, group_from_json("default", *d));
    }
    if (auto entries = ns.find("entries"); entries != ns.end()) {
      for (const auto& [id, e] : entries->items()) {
        if (!e.is_object()) return error("permission `" + key + ":" + id + "` is not an object");
        PermissionEntry entry;
        entry.identifier = id;
        FOLIAN_TRY_VOID(read_member(e, "allow", entry.allowed_commands));
        FOLIAN_TRY_VOID(read_member(e, "deny", entry.denied_commands));
        FOLIAN_TRY_VOID(read_member(e, "description", entry.description));
        FOLIAN_TRY_VOID(read_member(e, "scope_allow", entry.scope_allow));
        FOLIAN_TRY_VOID(read_member(e, "scope_deny", entry.scope_deny));
        FOLIAN_TRY_VOID(read_member(e, "platforms", entry.platforms));
        FOLIAN_TRY_VOID(read_member(e, "version", entry.version));
        // An absent version is accepted; a written one must be at least 1.
        if (entry.version && *entry.version == 0) return error("permission `" + key + ":" + id + "` has version 0");
        manifest.entries.emplace(id, std::move(entry));
      }
    }
    if (auto groups = ns.find("groups"); groups != ns.end()) {
      for (const auto& [id, g] : groups->items()) {
        // Relies on the entries having been read above. Without this check a shared name would
        // silently mean the group, since expand looks for groups before entries.
        if (manifest.entries.count(id) != 0)
          return error("`" + key + ":" + id + "` names both a permission and a group");
        FOLIAN_TRY(auto group, group_from_json(id, g));
        manifest.groups.emplace(id, std::move(group));
      }
    }
    catalogue.emplace(key, std::move(manifest));
  }
  return catalogue;
}

Result<CapabilityRecord> capability_from_json(const nlohmann::json& data) {
  if (!data.is_object()) return error("a capability is not an object");
  CapabilityRecord cap;
  // Read first so that the later messages can name the capability.
  FOLIAN_TRY_VOID(read_member(data, "identifier", cap.identifier));
  FOLIAN_TRY_VOID(read_member(data, "description", cap.description));
  FOLIAN_TRY_VOID(read_member(data, "local", cap.local));
  FOLIAN_TRY_VOID(read_member(data, "remote", cap.remote_urls));
  FOLIAN_TRY_VOID(read_member(data, "windows", cap.windows));
  FOLIAN_TRY_VOID(read_member(data, "webviews", cap.webviews));
  FOLIAN_TRY_VOID(read_member(data, "platforms", cap.platforms));
  auto refs = data.find("permissions");
  // Unlike the members above, the list is required; an empty array is accepted and grants nothing.
  if (refs == data.end() || !refs->is_array()) return error("capability `" + cap.identifier + "` has no permission list");
  for (const auto& r : *refs) {
    PermissionReference ref;
    if (r.is_string()) {
      ref.identifier = r.get<std::string>();
    } else if (r.is_object()) {
      FOLIAN_TRY_VOID(read_member(r, "identifier", ref.identifier));
      FOLIAN_TRY_VOID(read_member(r, "allow", ref.allow));
      FOLIAN_TRY_VOID(read_member(r, "deny", ref.deny));
    } else {
      return error("capability `" + cap.identifier + "` has a permission reference that is neither text nor object");
    }
    // Also catches an object reference without an identifier: the field stays empty, and empty is
    // refused.
    FOLIAN_TRY_VOID(validate_identifier(ref.identifier));
    cap.permissions.push_back(std::move(ref));
  }
  return cap;
}

Result<PermissionCatalogue> builtin_catalogue() {
  FOLIAN_TRY(auto data, parse_embedded(folian_access_catalogue_begin, folian_access_catalogue_end,
                                       "permission catalogue"));
  return catalogue_from_json(data);
}

Result<CapabilityRecord> builtin_capability_main() {
  FOLIAN_TRY(auto data, parse_embedded(folian_access_capability_main_begin, folian_access_capability_main_end,
                                       "capability"));
  return capability_from_json(data);
}

}  // namespace folian::access
