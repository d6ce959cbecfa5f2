/*
 * Turns the updater's JSON entry into an UpdaterSettings value, or into an error text that names
 * the first problem met. The loop checks types key by key, and the rules that depend on several
 * keys run after it. Endpoints are stored as text, because their placeholders are filled in only
 * when an update check runs.
 */
#include "services/updater/settings.h"

#include "services/updater/url.h"

namespace folian::updater {

// The value's own text is included for scalars only; arrays and objects are just named. A pubkey
// of 5 gives "invalid type: integer `5`, expected a string".
std::string invalid_type(const Json& value, const char* expected) {
  std::string what;
  switch (value.type()) {
    case Json::value_t::null: what = "null"; break;
    case Json::value_t::boolean: what = std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`"; break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: what = "integer `" + value.dump() + "`"; break;
    case Json::value_t::number_float: what = "floating point `" + value.dump() + "`"; break;
    case Json::value_t::string: what = "string " + value.dump(); break;
    case Json::value_t::array: what = "sequence"; break;
    case Json::value_t::object: what = "map"; break;
    default: what = "value"; break;
  }
  return "invalid type: " + what + ", expected " + expected;
}

Result<UpdaterSettings> parse_updater_settings(const Json& entry) {
  if (!entry.is_object()) return error(invalid_type(entry, "the updater settings object"));
  UpdaterSettings s;
  bool have_pubkey = false;
  bool have_insecure = false;
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    if (key == "endpoints") {
      if (!value.is_array()) return error(invalid_type(value, "a sequence of URLs"));
      s.endpoints.clear();
      for (const Json& e : value) {
        if (!e.is_string()) return error(invalid_type(e, "a URL"));
        // The parse serves only as a check: the text is stored as written, so that expand_endpoint
        // later finds the placeholders in it.
        FOLIAN_TRY(ParsedUrl url, parse_url(e.get<std::string>()));
        (void)url;
        s.endpoints.push_back(e.get<std::string>());
      }
    } else if (key == "pubkey") {
      if (!value.is_string()) return error(invalid_type(value, "a string"));
      s.pubkey = value.get<std::string>();
      have_pubkey = true;
    } else if (key == "dangerousInsecureTransportProtocol" || key == "dangerous-insecure-transport-protocol") {
      // Both spellings set the same field, so an entry that holds the two of them is refused even
      // when their values agree.
      if (have_insecure) return error("duplicate field `dangerousInsecureTransportProtocol`");
      if (!value.is_boolean()) return error(invalid_type(value, "a boolean"));
      s.dangerous_insecure_transport_protocol = value.get<bool>();
      have_insecure = true;
    } else if (key == "windows") {
      if (!value.is_object() && !value.is_null()) return error(invalid_type(value, "the windows installer settings"));
      // A null leaves the field unset, just as a missing key does.
      if (value.is_object()) s.windows = value;
    }
  }
  if (!have_pubkey) return error("missing field `pubkey`");
  // This waits until the whole entry is read, since the flag that lifts the rule may come after
  // the endpoints. An empty endpoint list passes here and is refused by Updater::build.
  if (!s.dangerous_insecure_transport_protocol) {
    for (const std::string& e : s.endpoints) {
      FOLIAN_TRY(ParsedUrl url, parse_url(e));
      if (url.scheme != "https") {
        return error("The configured updater endpoint must use a secure protocol like `https`.");
      }
    }
  }
  return s;
}

}  // namespace folian::updater
