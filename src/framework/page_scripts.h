// The scripts injected into every page load, and the scripts the host
// evaluates in a page (listener registration, event delivery, channel
// messages). All of them are generated from the literals of names.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace folian {

struct PageScriptOptions {
  std::string invoke_key;
  std::string window_label = "main";
  std::string webview_label = "main";
  std::string pattern = "brownfield";
  bool freeze_prototype = false;
  // The page services' own scripts in registration order, not yet wrapped.
  std::vector<std::string> service_scripts;
};

// In injection order: bootstrap, transport, metadata, core block, the services'
// scripts and the built-in namespaces' scripts (path, event, window, web view),
// the last two groups wrapped by wrap_script.
std::vector<std::string> build_page_scripts(const PageScriptOptions& options);

// "(function () { " + script + " })();"
std::string wrap_script(std::string_view script);

// Evaluated by plugin:event|listen before the listener is recorded.
std::string listen_script(std::string_view event, std::uint32_t event_id, const std::string& target_json,
                          std::uint32_t handler_id);
// Delivers an event to the listeners with these ids.
std::string event_delivery_script(std::string_view event, const std::string& payload_json,
                                  const std::vector<std::uint32_t>& ids);
// "window.<bridge>.runCallback(<id>, <object text>)"
std::string run_callback_script(std::uint32_t callback_id, std::string_view object_text);
// Fetches a queued channel message and hands it to the channel's callback.
std::string channel_fetch_script(std::uint32_t callback_id, std::uint32_t data_id, std::uint32_t index);

}  // namespace folian
