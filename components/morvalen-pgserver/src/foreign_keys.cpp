// Foreign keys.
#include "foreign_keys.h"

namespace morvalen_pgserver {

// The three functions succeed without reading their arguments: the two checks report no violation,
// and cascade_targets returns an empty list, not an error.
halvern::Result<void> check_inserted_references(PgHandler&, const morvalen_pgcatalog::TableDef&,
                                                const std::vector<morvalen_core::BsonDocument>&) {
  return {};
}

halvern::Result<void> run_deferred_checks(PgHandler&) { return {}; }

halvern::Result<std::vector<std::string>> cascade_targets(PgHandler&, std::string_view) {
  return std::vector<std::string>();
}

}  // namespace morvalen_pgserver
