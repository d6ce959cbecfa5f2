#pragma once

#include <cstdint>

#include "framework/builder.h"

namespace folian {

// The page services in their registration order, which is also the order of
// their set-up and of their exit work.
void register_page_services(Builder& builder, std::uint16_t port);

// Managed state the host registers before the build.
void register_host_state(Builder& builder);

}  // namespace folian
