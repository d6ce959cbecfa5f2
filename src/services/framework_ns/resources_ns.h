// The framework's "resources" namespace: the page lets go of what it holds
// under a resource id (an open file, a line reader, a found update).
#pragma once

#include <string>

#include "framework/resources.h"
#include "framework/service.h"

namespace folian {

class ResourcesNamespace final : public PageService {
 public:
  std::string_view name() const override { return "resources"; }
  const CommandTable* commands() const override;
};

// The answer to a resource id that the calling web view does not hold.
std::string invalid_resource_message(ResourceId rid);

}  // namespace folian
