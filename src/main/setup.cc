#include "main/setup.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "framework/fatal.h"
#include "main/menu.h"
#include "main/port.h"
#include "main/update.h"
#include "platform/system.h"
#include "services/deep_link/deep_link_service.h"
#include "services/updater/layout.h"
#include "support/file_lock.h"
#include "support/url.h"

namespace folian {

std::string compose_user_agent(const std::optional<std::string>& version, std::string_view os_type,
                               std::string_view os_version, std::string_view platform, std::string_view arch) {
  // Version 1.2.0 with Linux, 6.1, linux and x86_64 gives "FolianDesktop/1.2.0 Linux 6.1
  // linux_x86_64"; without a version the text starts "FolianDesktop/Unknown".
  std::string ua = "FolianDesktop/";
  ua += version ? *version : "Unknown";
  ua.append(" ").append(os_type).append(" ").append(os_version).append(" ");
  ua.append(platform).append("_").append(arch);
  return ua;
}

platform::NewWindowDecision new_window_policy(std::string_view requested_url, std::string_view sign_in_host) {
  auto url = Url::parse(requested_url);
  // A URL that does not parse or has no host is denied, and so is a subdomain of the sign-in host,
  // because the whole host name must be equal.
  if (url && url->has_host() && url->hostname() == sign_in_host) return platform::NewWindowDecision::allow;
  return platform::NewWindowDecision::deny;
}

Result<std::string> pending_update_path(const App& app) {
  FOLIAN_TRY(auto folders, app.folders());
  return folders.cache + "/pending-update.tar.gz";
}

namespace {

// Whatever stands at the staging paths (the archive and the temporaries of its
// writes, of this and of earlier names), folders included: the page may write
// the cache folder, and an archive staged by an earlier run is never
// installed. Only while no live instance holds the staging lock: a second
// launch during another instance's exit-time installation leaves that
// instance's archive alone. Every failure is ignored.
void remove_stale_staging(App& app) {
  auto path = pending_update_path(app);
  if (!path.ok()) return;
  std::filesystem::path archive(path.value());
  std::filesystem::path folder = archive.parent_path();
  auto lock = FileLock::open((folder / kStagingLock).string());
  if (!lock.ok() || !lock.value().try_lock(FileLock::Mode::exclusive)) return;
  const std::string name = archive.filename().string();
  const std::string temporaries = name + ".partial";  // also the fixed name of earlier versions
  std::error_code ec;
  std::vector<std::filesystem::path> stale;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string entry_name = entry.path().filename().string();
    if (entry_name == name || entry_name.rfind(temporaries, 0) == 0) stale.push_back(entry.path());
  }
  for (const auto& p : stale) std::filesystem::remove_all(p, ec);  // a link goes itself, never what it names
}

}  // namespace

Result<void> setup_app(App& app) {
  remove_stale_staging(app);

  // An installed copy runs from a copy that the next update replaces: what it
  // relaunches and where it looks for the installation is the path that goes
  // on naming the current copy. Then what a stopped installation left in the
  // home goes, unless a live installation (another instance's exit) holds it.
  std::filesystem::path executable(platform::executable_path());
  platform::set_executable_path(updater::stable_executable_path(executable).string());
  if (auto home = updater::app_home_for(executable)) (void)updater::tidy_app_home(*home);

  // Links opened while the host runs reach it as an event: the host's own
  // listener is registered once, for the whole run.
  if (auto listening = app.events().listen(kDeepLinkEvent, handle_opened_urls); !listening.ok())
    return error(listening.error());

  // The window "main" loads the page from the localhost service's port, with
  // the host's User-Agent.
  const auto& facts = platform::os_facts();
  std::string user_agent = compose_user_agent(app.config().version, facts.os_type, facts.version, facts.platform,
                                              facts.arch);
  auto port = LOCALHOST_PORT.get();
  if (!port) fatal("Port should be set in main()");
  std::string address = "http://localhost:" + std::to_string(*port);
  auto url = Url::parse(address);
  if (!url) fatal("invalid URL: " + address);

  platform::WindowSettings settings;
  settings.label = std::string(kMainWindowLabel);
  settings.url = url->href();
  settings.title = std::string(kMainWindowTitle);
  settings.drag_drop = false;
  settings.user_agent = user_agent;
  settings.inner_size = {1920, 1080};
  settings.new_window_policy = [host = app.config().sign_in_host](std::string_view requested) {
    return new_window_policy(requested, host);
  };
  auto window = app.platform().create_window(settings);
  if (!window.ok()) return error(window.error());

  // The menu last: its About item names the product and its version.
  app.platform().set_about(app.config().product_name, app.config().version.value_or(""));
  return extend_menu(app);
}

}  // namespace folian
