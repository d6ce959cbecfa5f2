#include "config/access/authority.h"
#include "main/host.h"

namespace folian {

Result<ApplicationContext> build_application_context(const EmbeddedInputs& inputs) {
  FOLIAN_TRY(ApplicationContext context, parse_application_context(inputs.config_json));
  // The permission tables are resolved once, here, and read-only afterwards.
  FOLIAN_TRY(access::AccessAuthority authority, access::build_access_authority());
  context.access = std::make_shared<const access::AccessAuthority>(std::move(authority));
  return context;
}

}  // namespace folian
