#include "config/access/authority.h"
#include "config/assets/asset_table.h"
#include "main/host.h"

namespace folian {

Result<ApplicationContext> build_application_context(const EmbeddedInputs& inputs) {
  FOLIAN_TRY(ApplicationContext context, parse_application_context(inputs.config_json));
  // The permission tables are resolved once, here, and read-only afterwards.
  FOLIAN_TRY(access::AccessAuthority authority, access::build_access_authority());
  context.access = std::make_shared<const access::AccessAuthority>(std::move(authority));
  // The packed page lives in the executable; the table only points into it.
  FOLIAN_TRY(assets::AssetTable table, assets::AssetTable::from_bytes(inputs.assets));
  FOLIAN_TRY_VOID(table.setup());
  context.assets = std::make_shared<const assets::AssetTable>(std::move(table));
  return context;
}

}  // namespace folian
