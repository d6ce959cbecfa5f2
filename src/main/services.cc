#include "main/services.h"

namespace folian {

void register_page_services(Builder& builder, std::uint16_t port) {
  (void)builder;
  (void)port;
}

void register_host_state(Builder& builder) { (void)builder; }

}  // namespace folian
