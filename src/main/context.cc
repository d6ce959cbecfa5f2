#include "main/host.h"

namespace folian {

Result<ApplicationContext> build_application_context(const EmbeddedInputs& inputs) {
  FOLIAN_TRY(ApplicationContext context, parse_application_context(inputs.config_json));
  return context;
}

}  // namespace folian
