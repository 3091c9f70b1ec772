// The rows of the emulated relations of roles, tables, databases and the
// live state of sessions.
#include "catalog_rows.h"

namespace morvalen_pgserver {

CatalogRows session_relation_rows(PgHandler&, std::string_view) {
  return std::optional<std::vector<morvalen_core::BsonDocument>>();
}

}  // namespace morvalen_pgserver
