/*
 * Turns a parsed JSON value into an UpdateManifest in one pass over its keys, then checks the
 * rules that involve several keys together. read_url and read_platform_entry handle the nested
 * values. The first problem met ends the reading with an error, so a caller gets a complete
 * manifest or none.
 */
#include "services/updater/manifest.h"

#include "services/updater/settings.h"
#include "services/updater/url.h"

namespace folian::updater {
namespace {

Result<std::string> read_url(const Json& value) {
  if (!value.is_string()) return error(invalid_type(value, "a URL"));
  FOLIAN_TRY(ParsedUrl url, parse_url(value.get<std::string>()));
  return url.text;
}

// Null does not count as absent here: a null url or signature inside an entry is a type error.
// Unknown keys are skipped.
Result<PlatformEntry> read_platform_entry(const Json& value) {
  if (!value.is_object()) return error(invalid_type(value, "a platform entry object"));
  std::optional<std::string> url;
  std::optional<std::string> signature;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "url") {
      FOLIAN_TRY(url, read_url(it.value()));
    } else if (it.key() == "signature") {
      if (!it.value().is_string()) return error(invalid_type(it.value(), "a string"));
      signature = it.value().get<std::string>();
    }
  }
  if (!url) return error("missing field `url`");
  if (!signature) return error("missing field `signature`");
  return PlatformEntry{std::move(*url), std::move(*signature)};
}

}  // namespace

Result<UpdateManifest> read_update_manifest(const Json& value) {
  if (!value.is_object()) return error(invalid_type(value, "the update manifest object"));
  UpdateManifest m;
  bool have_version = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "version" || key == "name") {
      // "version" and "name" fill the same field, so a manifest with both is refused even when
      // they agree. Null is a type error here, unlike in the optional keys below.
      if (have_version) return error("duplicate field `version`");
      if (!v.is_string()) return error(invalid_type(v, "a semantic version string"));
      // The view points into the JSON string, so stripping copies nothing: "vv1.2.3" is parsed as
      // "1.2.3", while a capital V stays.
      std::string_view text = v.get_ref<const std::string&>();
      while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
      FOLIAN_TRY(m.version, semver::parse(text));
      have_version = true;
    } else if (key == "notes") {
      if (v.is_null()) continue;
      if (!v.is_string()) return error(invalid_type(v, "a string"));
      m.notes = v.get<std::string>();
    } else if (key == "pub_date") {
      if (v.is_null()) continue;
      if (!v.is_string()) return error(invalid_type(v, "an RFC 3339 date string"));
      auto date = rfc3339::parse(v.get_ref<const std::string&>());
      if (!date.ok()) return error("invalid value for `pub_date`: " + date.error());
      m.pub_date = *date;
    } else if (key == "platforms") {
      if (v.is_null()) continue;
      if (!v.is_object()) return error(invalid_type(v, "a map of platform entries"));
      std::map<std::string, PlatformEntry> platforms;
      for (auto p = v.begin(); p != v.end(); ++p) {
        // One bad entry fails the whole manifest, whichever platform it is for.
        FOLIAN_TRY(PlatformEntry entry, read_platform_entry(p.value()));
        platforms[p.key()] = std::move(entry);
      }
      m.platforms = std::move(platforms);
    } else if (key == "url") {
      if (v.is_null()) continue;
      FOLIAN_TRY(m.url, read_url(v));
    } else if (key == "signature") {
      if (v.is_null()) continue;
      if (!v.is_string()) return error(invalid_type(v, "a string"));
      m.signature = v.get<std::string>();
    }
  }
  if (!have_version) return error("missing field `version`");
  // An empty platforms object still counts as present, so the top-level fields are then not
  // required. The test waits until after the loop so that key order does not matter.
  if (!m.platforms) {
    if (!m.url) return error("the `url` field was not set on the updater response");
    if (!m.signature) return error("the `signature` field was not set on the updater response");
  }
  return m;
}

}  // namespace folian::updater
