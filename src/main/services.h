#pragma once

#include <cstdint>
#include <memory>

#include "framework/builder.h"

namespace folian {

// The page services in their registration order, which is also the order of
// their set-up and of their exit work. The single-instance guard comes from
// start-up, which runs its check before the display is opened.
void register_page_services(Builder& builder, std::uint16_t port, std::unique_ptr<PageService> single_instance);

// Managed state the host registers before the build.
void register_host_state(Builder& builder);

}  // namespace folian
