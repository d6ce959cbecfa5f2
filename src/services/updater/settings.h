// The updater's settings: the "updater" entry of the page services' settings,
// read once when the updater is set up at start-up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/json.h"
#include "support/result.h"

namespace folian::updater {

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // manifest URLs, tried in order; may hold placeholders
  std::string pubkey;                  // Base64 of a minisign public-key file
  bool dangerous_insecure_transport_protocol = false;
  std::optional<Json> windows;  // another platform's installer settings: kept, never used here
};

// Reads the entry. Refuses settings without "pubkey", with a value of the wrong
// type, with an endpoint that is not a URL, or, unless the insecure flag is on,
// with an endpoint whose scheme is not exactly "https". Unknown keys are ignored.
Result<UpdaterSettings> parse_updater_settings(const Json& entry);

// "invalid type: <what the value is>, expected <expected>"; shared by the readers
// of the updater's JSON inputs.
std::string invalid_type(const Json& value, const char* expected);

}  // namespace folian::updater
