#include "main/setup.h"

#include <unistd.h>

#include <filesystem>

#include "framework/fatal.h"
#include "main/menu.h"
#include "main/port.h"
#include "platform/system.h"
#include "services/deep_link/deep_link_service.h"
#include "services/updater/install.h"
#include "support/url.h"

namespace folian {

std::string compose_user_agent(const std::optional<std::string>& version, std::string_view os_type,
                               std::string_view os_version, std::string_view platform, std::string_view arch) {
  std::string ua = "FolianDesktop/";
  ua += version ? *version : "Unknown";
  ua.append(" ").append(os_type).append(" ").append(os_version).append(" ");
  ua.append(platform).append("_").append(arch);
  return ua;
}

platform::NewWindowDecision new_window_policy(std::string_view requested_url, std::string_view sign_in_host) {
  auto url = Url::parse(requested_url);
  if (url && url->has_host() && url->hostname() == sign_in_host) return platform::NewWindowDecision::allow;
  return platform::NewWindowDecision::deny;
}

Result<std::string> pending_update_path(const App& app) {
  FOLIAN_TRY(auto folders, app.folders());
  return folders.cache + "/pending-update.tar.gz";
}

Result<void> setup_app(App& app) {
  // An archive staged by an earlier run is never installed, nor the remains
  // of a write that stopped half-way; every failure is ignored.
  if (auto path = pending_update_path(app); path.ok()) {
    (void)::unlink(path.value().c_str());
    (void)::unlink((path.value() + ".partial").c_str());
  }
  // An installation stopped between its two moves (where the file system could
  // not swap the folders in one step) leaves its backup beside a missing
  // install location: it goes back.
  // One killed after its swap leaves the old copy in its extraction folder.
  std::filesystem::path install_location = std::filesystem::path(platform::executable_path()).parent_path();
  (void)updater::restore_interrupted_install(install_location);
  (void)updater::remove_install_leftovers(install_location);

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
