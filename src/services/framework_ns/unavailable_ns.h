// Framework namespaces whose commands this host does not carry out: "menu"
// (the native menu is the host's own, built at start-up), "webview" and
// "image". Each of their commands answers one plain message saying so, in
// place of the bridge's "plugin ... not found".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/service.h"

namespace folian {

class UnavailableNamespace final : public PageService {
 public:
  UnavailableNamespace(std::string_view name, const std::vector<std::string_view>& commands);
  std::string_view name() const override { return name_; }
  const CommandTable* commands() const override { return &table_; }

 private:
  std::string_view name_;
  CommandTable table_;
};

std::unique_ptr<PageService> make_menu_namespace();
std::unique_ptr<PageService> make_webview_namespace();
std::unique_ptr<PageService> make_image_namespace();

// The answer of every command of those namespaces: "Command <key> is not
// available in this host", with the key as the page sent it.
std::string unavailable_message(std::string_view key);

}  // namespace folian
