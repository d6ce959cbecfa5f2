// The process-control service "process": "restart" and "exit" end the event
// loop through the application's normal exit sequence (the services' exit
// work, the installation of a staged update); after "restart" the application
// starts its executable anew with the same arguments.
#pragma once

#include <memory>
#include <string_view>

#include "framework/service.h"

namespace folian {

class ProcessService final : public PageService {
 public:
  std::string_view name() const override { return "process"; }
  // Answered at once, on the thread that delivers the call.
  const CommandTable* commands() const override { return &kCommands; }

 private:
  static const CommandTable kCommands;
};

std::unique_ptr<PageService> make_process_service();

}  // namespace folian
