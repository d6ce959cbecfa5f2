// The dialog service "dialog": native alerts ("message", "ask", "confirm") and
// file panels ("open", "save") for the page, and the page script that puts
// window.alert and window.confirm on top of them.
//
// Every dialog is shown on the main thread, modal to the main window; the call
// is answered when the user has chosen, so a shown dialog holds no thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/service.h"
#include "platform/platform.h"

namespace folian {

// The alert of "message", "ask" or "confirm" for the call's arguments, with the
// product name as the title when the call gives none. An argument of the wrong
// type is the bridge's "invalid args" failure.
Result<platform::MessageDialog> alert_for_call(const Invocation& call, const std::string& product_name);

// The file panel of "open" or "save" and what the answer does with the choice.
struct FileRequest {
  platform::FileDialog dialog;
  bool multiple = false;   // "open": answer an array of paths
  bool recursive = false;  // "open" of folders: everything below them is allowed too
};
Result<FileRequest> file_request_for_call(const Invocation& call);

// The page script body: replaces window.alert and window.confirm.
std::string dialog_script();

class DialogService final : public PageService {
 public:
  std::string_view name() const override { return "dialog"; }
  const CommandTable* commands() const override { return &kCommands; }
  std::string page_script() const override { return dialog_script(); }

 private:
  static const CommandTable kCommands;
};

std::unique_ptr<PageService> make_dialog_service();

}  // namespace folian
