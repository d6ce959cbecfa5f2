#include "services/updater/updater.h"

#include <cctype>
#include <system_error>

#include "services/updater/minisign.h"
#include "services/updater/url.h"

namespace folian::updater {
namespace {

// The search resumes behind the inserted text, so a replacement that itself contains the pattern
// is not expanded again and the loop ends. The pattern must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// A plus sign in a query is commonly read as a space, so build metadata has to be escaped:
// "1.2.0+5" becomes "1.2.0%2B5", as '+' is 0x2B and its two halves index the hex table.
std::string encode_version(std::string_view version) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : version) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127 || c == '+' || c > 127) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Header names compare without regard to case, so a caller's "accept" also keeps the default
// Accept from being added.
bool has_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(h.name[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
        same = false;
        break;
      }
    }
    if (same) return true;
  }
  return false;
}

std::string fs_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace

std::string expand_endpoint(std::string_view endpoint, std::string_view current_version, std::string_view target,
                            std::string_view arch) {
  std::string encoded = encode_version(current_version);
  std::string s(endpoint);
  // The first three calls match placeholders whose braces are percent-encoded, the next three the
  // plain form. With target "linux" and arch "x86_64", "/{{target}}/{{arch}}" becomes
  // "/linux/x86_64". Only the version is escaped; target and arch go in as they are.
  replace_all(s, "%7B%7Bcurrent_version%7D%7D", encoded);
  replace_all(s, "%7B%7Btarget%7D%7D", target);
  replace_all(s, "%7B%7Barch%7D%7D", arch);
  replace_all(s, "{{current_version}}", encoded);
  replace_all(s, "{{target}}", target);
  replace_all(s, "{{arch}}", arch);
  return s;
}

Result<std::filesystem::path> install_location_for(const std::filesystem::path& executable) {
  std::filesystem::path folder = executable.parent_path();
  if (folder.empty()) return error("Failed to determine updater package extract path.");
  std::error_code ec;
  auto marker = std::filesystem::symlink_status(folder / kBundleMarker, ec);
  if (ec || !std::filesystem::is_regular_file(marker)) return error("Failed to determine updater package extract path.");
  auto home = app_home_for(executable);
  if (!home) return error("Failed to determine updater package extract path.");
  if (*home == folder) return folder;  // a copy of the earlier layout is its own home
  return *home / kCurrentLink;
}

Result<Updater> Updater::build(const UpdaterSettings& settings, const UpdaterEnvironment& env) {
  if (settings.endpoints.empty()) return error("Updater does not have any endpoints set.");
  Updater u;
  u.settings_ = settings;
  u.env_ = env;
  // The settings decide on plain HTTP; a value already in the environment's HTTP options is
  // overwritten.
  u.env_.http.allow_insecure_http = settings.dangerous_insecure_transport_protocol;
  FOLIAN_TRY(u.current_version_, semver::parse(env.current_version));
  std::filesystem::path executable = env.executable;
  if (executable.empty()) {
    std::error_code ec;
    executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return error(fs_text(ec));
  }
  FOLIAN_TRY(u.install_location_, install_location_for(executable));
  return u;
}

// A failed request or an unusable manifest is remembered and the next endpoint is tried. A status
// outside 200 to 299 also moves on but records nothing, so if the first endpoint cannot be reached
// and the second answers 404, the first one's error is reported. A 204 or a body that is not JSON
// ends the check at once.
Result<std::optional<AvailableUpdate>> Updater::check() const {
  std::optional<std::string> remembered;
  std::optional<std::pair<UpdateManifest, Json>> found;
  std::string current = current_version_.to_string();
  for (const std::string& endpoint : settings_.endpoints) {
    std::string expanded = expand_endpoint(endpoint, current, env_.target, env_.arch);
    // The settings reader parsed the text with its placeholders; the expanded text is a different
    // URL and is parsed anew.
    FOLIAN_TRY(ParsedUrl url, parse_url(expanded));
    GetRequest request;
    request.url = url.text;
    request.headers = env_.headers;
    if (!has_header(request.headers, "Accept")) request.headers.push_back({"Accept", "application/json"});
    request.max_body = kMaxManifestSize;
    auto response = http_get(env_.http, request);
    if (!response.ok()) {
      remembered = response.error();
      continue;
    }
    if (response->status < 200 || response->status > 299) continue;
    if (response->status == 204) return std::optional<AvailableUpdate>();
    Json raw;
    try {
      raw = Json::parse(response->body.begin(), response->body.end());
    } catch (const Json::exception& e) {
      return error(std::string("error decoding response body: ") + e.what());
    }
    auto manifest = read_update_manifest(raw);
    if (!manifest.ok()) {
      remembered = manifest.error();
      continue;
    }
    // A usable manifest cancels the errors of earlier endpoints, which would otherwise fail the
    // check below.
    remembered.reset();
    found.emplace(std::move(*manifest), std::move(raw));
    break;
  }
  if (remembered) return error(*remembered);
  if (!found) return error("Could not fetch a valid release JSON from the remote");
  auto order = semver::compare(found->first.version, current_version_);
  // With 0.1.5 installed, a manifest for 0.1.4 compares below zero: no update normally, but an
  // update when downgrades are allowed. An equal version is never offered.
  if (env_.allow_downgrades ? order == 0 : order <= 0) return std::optional<AvailableUpdate>();
  FOLIAN_TRY(AvailableUpdate update, make_update(found->first, std::move(found->second)));
  return std::optional<AvailableUpdate>(std::move(update));
}

Result<AvailableUpdate> Updater::make_update(const UpdateManifest& manifest, Json raw) const {
  AvailableUpdate u;
  if (manifest.platforms) {
    std::string key = platform_key();
    auto it = manifest.platforms->find(key);
    if (it == manifest.platforms->end()) {
      return error("the platform `" + key + "` was not found on the response `platforms` object");
    }
    u.download_url = it->second.url;
    u.signature = it->second.signature;
  } else {
    // Without a platforms table, both url and signature must be present, as they are dereferenced
    // unchecked.
    u.download_url = *manifest.url;
    u.signature = *manifest.signature;
  }
  u.current_version = current_version_.to_string();
  u.version = manifest.version.to_string();
  u.date = manifest.pub_date;
  u.body = manifest.notes;
  u.raw_json = std::move(raw);
  u.target = env_.target;
  u.install_location = install_location_;
  u.settings = settings_;
  u.headers = env_.headers;
  u.http = env_.http;
  // The time-out given for the check is dropped, so that it does not cut off a long archive
  // download.
  u.http.timeout.reset();
  u.max_archive_size = env_.max_archive_size;
  return u;
}

Result<Bytes> download_update(const AvailableUpdate& update, const ChunkCallback& on_chunk,
                              const std::function<void()>& on_end) {
  GetRequest request;
  request.url = update.download_url;
  request.headers = update.headers;
  if (!has_header(request.headers, "Accept")) request.headers.push_back({"Accept", "application/octet-stream"});
  request.max_body = update.max_archive_size;
  request.on_chunk = on_chunk;
  // A prehashed signature is checked against a digest taken while the bytes
  // arrive, so the archive is not read a second time. The signature is parsed
  // again after the download, so its faults still surface in their turn.
  std::optional<Blake2bHasher> hasher;
  if (auto sig = decode_signature(update.signature); sig.ok() && sig->prehashed) {
    hasher.emplace();
    // The observer refers to the local hasher, so it must not be called after this function
    // returns.
    request.observer = [&hasher](const std::uint8_t* data, std::size_t size) { hasher->update(data, size); };
  }
  FOLIAN_TRY(HttpResponse response, http_get(update.http, request));
  if (response.status < 200 || response.status > 299) {
    return error("`Download request failed with status: " + status_text(response.status) + "`");
  }
  // This reports the end of the transfer, not success: the signature check follows and can still
  // fail.
  if (on_end) on_end();
  std::optional<Blake2b512> digest;
  if (hasher) digest = hasher->finish();
  FOLIAN_TRY_VOID(verify_signature(response.body, update.settings.pubkey, update.signature, digest));
  return std::move(response.body);
}

Result<void> install_update(const AvailableUpdate& update, std::span<const std::uint8_t> bytes,
                            const InstallEnvironment& env) {
  return install_update_archive(update.install_location, bytes, update.version, env);
}

// A missing date or body is written as null, so the page finds the same keys in each answer. A
// date that cannot be formatted fails the whole call.
Result<Json> update_metadata(const AvailableUpdate& update, std::uint32_t rid) {
  Json out = Json::object();
  out["rid"] = rid;
  out["currentVersion"] = update.current_version;
  out["version"] = update.version;
  if (update.date) {
    auto text = rfc3339::format(*update.date);
    if (!text.ok()) return error("Failed to format date");
    out["date"] = *text;
  } else {
    out["date"] = nullptr;
  }
  out["body"] = update.body ? Json(*update.body) : Json(nullptr);
  out["rawJson"] = update.raw_json;
  return out;
}

}  // namespace folian::updater
