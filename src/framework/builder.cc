/*
 * Gathers an application's parts through chained calls, each of which only stores its argument,
 * and turns them into a running structure in build(). The order there matters: managed state goes
 * in first, then the hook, dispatcher and menu, then page services, then builtins, and the bridge
 * last. Services, builtins, hook and dispatcher are moved into the App, so after build() the
 * builder no longer holds them. The invoke key is made in the constructor and handed to the App.
 */
#include "framework/builder.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <algorithm>

#include "framework/bridge.h"
#include "framework/names.h"
#include "support/z85.h"

namespace folian {

Result<std::string> make_invoke_key() {
  std::uint8_t bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop continues from the offset reached: if
  // 10 arrive first, the next call asks for 6 at offset 10.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      // A signal arrived before any byte was written; got is unchanged, so the same request is
      // repeated.
      if (errno == EINTR) continue;
      return error(std::string("failed to get random bytes: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  // Z85 turns 4 bytes into 5 characters, so the 16 bytes give a 20-character key.
  return *z85::encode(bytes);
}

Builder::Builder() {
  auto key = make_invoke_key();
  // Made here rather than in build(), so invoke_key() is already valid on a fresh builder.
  if (!key.ok()) fatal(key.error());
  invoke_key_ = std::move(key).value();
}

Builder& Builder::add_service(std::unique_ptr<PageService> service) {
  services_.push_back(std::move(service));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::dispatcher(CommandDispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
  return *this;
}

Builder& Builder::add_builtin(std::unique_ptr<PageService> service) {
  builtins_.push_back(std::move(service));
  return *this;
}

// Duplicates are accepted here; build() drops them.
Builder& Builder::allow_page_origin(std::string origin) {
  page_origins_.push_back(std::move(origin));
  return *this;
}

platform::Menu default_menu(const std::string& product_name) {
  using platform::MenuItem;
  using platform::StandardItem;
  auto standard = [](StandardItem s) {
    MenuItem m;
    m.kind = MenuItem::Kind::standard;
    m.standard = s;
    return m;
  };
  auto separator = [] {
    MenuItem m;
    m.kind = MenuItem::Kind::separator;
    return m;
  };
  auto submenu = [](std::string id, std::string label, std::vector<MenuItem> items) {
    MenuItem m;
    m.kind = MenuItem::Kind::submenu;
    m.id = std::move(id);
    m.label = std::move(label);
    m.items = std::move(items);
    return m;
  };
  platform::Menu menu;
  menu.items.push_back(submenu("app-menu", product_name,
                               {standard(StandardItem::about), separator(), standard(StandardItem::services),
                                separator(), standard(StandardItem::hide), standard(StandardItem::hide_others),
                                separator(), standard(StandardItem::quit)}));
  menu.items.push_back(submenu("file-menu", "File", {standard(StandardItem::close_window)}));
  menu.items.push_back(submenu("edit-menu", "Edit",
                               {standard(StandardItem::undo), standard(StandardItem::redo), separator(),
                                standard(StandardItem::cut), standard(StandardItem::copy),
                                standard(StandardItem::paste), standard(StandardItem::select_all)}));
  menu.items.push_back(submenu("view-menu", "View", {standard(StandardItem::fullscreen)}));
  menu.items.push_back(submenu(std::string(kWindowMenuId), "Window",
                               {standard(StandardItem::minimize), standard(StandardItem::maximize), separator(),
                                standard(StandardItem::close_window)}));
  menu.items.push_back(submenu(std::string(kHelpMenuId), "Help", {}));
  return menu;
}

Result<std::unique_ptr<App>> Builder::build(ApplicationContext context, platform::Platform& platform) {
  // Copied first because the next line moves the context away, and the menu still needs the name.
  std::string product = context.config.product_name;
  auto app = std::make_unique<App>(std::move(context), platform, invoke_key_);
  // State is registered before any service's setup, which can therefore look it up.
  for (auto& register_state : states_) register_state(app->states());
  // Only stored here; build() does not run the hook.
  app->setup_hook_ = std::move(setup_);
  app->dispatcher_ = std::move(dispatcher_);
  platform.set_menu(default_menu(product));

  // The App owns every page service before the first one is set up, so a failing setup destroys
  // them all together with the App.
  app->services_ = std::move(services_);
  for (auto& service : app->services_) {
    auto settings = app->config().plugin_setting(service->name());
    Result<void> r = service->setup(*app, settings);
    if (!r.ok()) return error("failed to setup plugin " + std::string(service->name()) + ": " + r.error());
  }
  for (auto& builtin : builtins_) {
    Result<void> r = builtin->setup(*app, app->config().plugin_setting(builtin->name()));
    if (!r.ok()) return error("failed to setup plugin " + std::string(builtin->name()) + ": " + r.error());
    // Unlike page services, a builtin joins the App only after its own setup succeeded.
    app->builtins_.push_back(std::move(builtin));
  }
  // The moves left null pointers behind; clearing keeps builtins() from exposing them.
  builtins_.clear();

  // The bridge comes last: the page services' scripts are known once they are set up.
  std::vector<std::string> origins{std::string(kBuiltInAssetOrigin)};
  // The built-in origin stays first, and an origin given twice, or equal to the built-in one, is
  // listed once.
  for (auto& o : page_origins_)
    if (std::find(origins.begin(), origins.end(), o) == origins.end()) origins.push_back(o);
  platform.set_hooks(app->bridge_hooks());
  app->bridge().install(std::move(origins));
  return app;
}

}  // namespace folian
