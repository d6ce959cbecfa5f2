// Update manifests, updater settings, semantic versions and RFC 3339 dates.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "services/updater/manifest.h"
#include "services/updater/settings.h"
#include "support/rfc3339.h"
#include "support/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  auto json = folian::Json::parse(text, nullptr, false);
  if (!json.is_discarded()) {
    auto m = folian::updater::read_update_manifest(json);
    if (m.ok() && !m->platforms && (!m->url || !m->signature)) std::abort();
    (void)folian::updater::parse_updater_settings(json);
  }

  // A version that parses writes back to text that parses to the same version.
  if (auto v = folian::semver::parse(text); v.ok()) {
    auto again = folian::semver::parse(v->to_string());
    if (!again.ok() || folian::semver::compare(*v, *again) != 0 || again->to_string() != v->to_string()) std::abort();
  }
  // A date that parses writes back, and that text reads as the same date.
  if (auto t = folian::rfc3339::parse(text); t.ok()) {
    auto written = folian::rfc3339::format(*t);
    if (!written.ok()) std::abort();
    auto again = folian::rfc3339::parse(*written);
    if (!again.ok() || !(*again == *t)) std::abort();
  }
  return 0;
}
