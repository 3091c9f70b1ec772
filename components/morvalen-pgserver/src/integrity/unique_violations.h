// Writes that meet a unique index: the store reports the conflict as a key
// pattern and key value, and these turn it into PostgreSQL's 23505 with
// the constraint's name and the "Key (...)=(...) already exists." detail.
//
// Thread safety: write_error and unique_violation are pure; update_rows
// writes through the session's store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/error.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_storage/updates.h"

namespace morvalen_pgserver {

class PgHandler;

// The error a store insert's write-error document stands for: 23505 for a
// duplicate key (code 11000, or a message starting "E11000"), otherwise
// XX000 "could not insert: <errmsg>".
halvern::HalvernError write_error(std::string_view table, const morvalen_pgcatalog::TableDef& def,
                                  const morvalen_core::BsonDocument& failure);

// 23505 for a conflict on the index over `fields` (stored field names, in
// index order) with the conflicting values in `key_value`.
halvern::HalvernError unique_violation(std::string_view table,
                                       const morvalen_pgcatalog::TableDef& def,
                                       const std::vector<std::string>& fields,
                                       const morvalen_core::BsonDocument& key_value);

// Sets `set` and removes `unset` in every row of the collection matching
// `filter`, under a write ticket; the number of rows matched. A unique
// conflict becomes 23505 when the table still resolves; any other failure
// XX000 "could not update: ...".
halvern::Result<uint64_t> update_rows(PgHandler& session, std::string_view table,
                                      const morvalen_core::BsonDocument& filter,
                                      const morvalen_core::BsonDocument& set,
                                      const std::vector<std::string>& unset);

// The same with each row's new version made from the stored row by `step`
// as the store finds it, in the one pass that writes it.
halvern::Result<uint64_t> update_rows_computed(PgHandler& session, std::string_view table,
                                               const morvalen_core::BsonDocument& filter,
                                               const morvalen_storage::ApplyStep& step);

}  // namespace morvalen_pgserver
