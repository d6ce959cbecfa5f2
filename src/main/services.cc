#include "main/services.h"

#include <memory>

#include "main/menu.h"
#include "main/update.h"

namespace folian {

void register_page_services(Builder& builder, std::uint16_t port) {
  (void)builder;
  (void)port;
}

void register_host_state(Builder& builder) {
  builder.manage(std::make_shared<PendingUpdate>());
  builder.manage(std::make_shared<UpdaterOps>(updater_ops()));
  set_update_check_starter([](App& app) { app.runtime().spawn_blocking([&app] { update_check_task(app); }); });
}

}  // namespace folian
