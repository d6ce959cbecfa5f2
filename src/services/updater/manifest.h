// The update manifest that the update service returns from a manifest URL.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "framework/json.h"
#include "support/result.h"
#include "support/rfc3339.h"
#include "support/semver.h"

namespace folian::updater {

struct PlatformEntry {
  std::string url;  // normalised URL text
  std::string signature;
};

struct UpdateManifest {
  semver::Version version;
  std::optional<std::string> notes;
  std::optional<rfc3339::DateTime> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;  // normalised URL text
  std::optional<std::string> signature;
};

// Reads a manifest: "version" (or "name") with its leading "v" characters
// removed must be a semantic version; "pub_date" RFC 3339; with "platforms" each
// entry needs "url" and "signature", without it the top level needs both. Other
// keys are ignored; null counts as absent for the optional keys.
Result<UpdateManifest> read_update_manifest(const Json& value);

}  // namespace folian::updater
