// The framework's "window" namespace: state and geometry queries of a window,
// and the maximize toggle of the drag-region script. The page itself calls none
// of them; the allow-list grants the queries.
#pragma once

#include <memory>

#include "framework/builder.h"
#include "framework/service.h"

namespace folian {

class WindowNamespace final : public PageService {
 public:
  std::string_view name() const override { return "window"; }
  const CommandTable* commands() const override;
};

// Adds the framework's built-in namespaces that live outside the framework
// core to the builder: "app", "path", "window", "resources", and "menu",
// "webview" and "image", whose commands this host does not carry out. The
// "event" namespace and the bridge's channel namespace are always there.
void add_framework_namespaces(Builder& builder);

}  // namespace folian
