#include "main/services.h"

#include <memory>

#include "main/menu.h"
#include "main/setup.h"
#include "main/update.h"
#include "plugins/shell/src/shell_service.h"
#include "services/deep_link/deep_link_service.h"
#include "services/dialog/dialog_service.h"
#include "services/framework_ns/window_ns.h"
#include "services/fs/fs_service.h"
#include "services/localhost/localhost_service.h"
#include "services/opener/opener_service.h"
#include "services/os/os_service.h"
#include "services/process/process_service.h"
#include "services/single_instance/single_instance_service.h"
#include "services/sql/sql_page_service.h"
#include "services/updater/updater_service.h"
#include "services/window_state/window_state_service.h"

namespace folian {

void register_page_services(Builder& builder, std::uint16_t port, std::unique_ptr<PageService> single_instance) {
  builder.add_service(std::move(single_instance));
  // The built-in scheme's replies allow each web view the origin of the URL it
  // was created on: "main" keeps the local server's origin after it has moved
  // to the built-in one, and a pop-up keeps the origin it was opened on.
  builder.add_service(make_localhost_service(port));
  builder.add_service(make_deep_link_service());
  builder.add_service(make_shell_service());
  builder.add_service(updater::make_updater_service());
  builder.add_service(make_process_service());
  builder.add_service(std::make_unique<FsService>());
  builder.add_service(make_os_service());
  builder.add_service(make_dialog_service());
  builder.add_service(make_opener_service());
  builder.add_service(sql::make_sql_service());
  builder.add_service(make_window_state_service());
  // The framework's own namespaces ("event" and the channel fetch are the
  // bridge's own); the page is trusted on the local server's origin.
  add_framework_namespaces(builder);
  builder.allow_page_origin("http://localhost:" + std::to_string(port));
}

void register_host_state(Builder& builder) {
  builder.manage(std::make_shared<PendingUpdate>());
  builder.manage(std::make_shared<UpdaterOps>(updater_ops()));
  // update_check_task waits for dialogs that the main thread shows, so it has to run on a worker
  // rather than on that thread.
  set_update_check_starter([](App& app) { app.runtime().spawn_blocking([&app] { update_check_task(app); }); });
}

}  // namespace folian
