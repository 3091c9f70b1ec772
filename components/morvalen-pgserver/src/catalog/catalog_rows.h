// Row builders of the emulated catalog relations: every row of one
// relation as documents keyed by column name, every column present (some
// as Null), in the relation's order. virtual_rows dispatches to them and
// applies the statement's filter.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "halvern/error.h"
#include "morvalen_core/bson.h"

namespace morvalen_pgserver {

class PgHandler;

using CatalogRows = halvern::Result<std::optional<std::vector<morvalen_core::BsonDocument>>>;

// pg_type, pg_enum, pg_attribute, pg_range and pg_extension; absent for
// every other name.
CatalogRows type_relation_rows(PgHandler& session, std::string_view relation);

// pg_roles, pg_authid, pg_user, pg_tables, pg_database, pg_cursors,
// pg_prepared_statements, pg_prepared_xacts and pg_stat_activity; absent
// for every other name.
CatalogRows session_relation_rows(PgHandler& session, std::string_view relation);

}  // namespace morvalen_pgserver
