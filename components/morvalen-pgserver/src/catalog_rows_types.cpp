// The rows of the emulated relations that describe types.
#include "catalog_rows.h"

namespace morvalen_pgserver {

CatalogRows type_relation_rows(PgHandler&, std::string_view) {
  return std::optional<std::vector<morvalen_core::BsonDocument>>();
}

}  // namespace morvalen_pgserver
