// What the authentication, user and role modules share inside the
// component.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "morvalen_commands/command_error.h"
#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands::auth {

// Marks a change to a stored user record (see user_records_generation).
void bump_user_records_generation();

}  // namespace morvalen_commands::auth

namespace morvalen_commands::records {

// The database a user or role command works in: the context's, or "admin".
inline std::string target_db(const CommandContext& ctx) {
  return ctx.db.empty() ? "admin" : ctx.db;
}

// Serialises the read-modify-write of one stored record, so that two
// changes to one user or role never lose either, and a change racing a
// drop never writes the dropped record back. Records hash onto a fixed set
// of process-wide mutexes; the lock is held across the record's store
// reads and writes only.
std::unique_lock<std::mutex> lock_record(std::string_view table, std::string_view db,
                                         std::string_view name);

// Walks a usersInfo/rolesInfo selection that names records: a name (in
// `db`), a {<name_field>, db} document, or an array of either. Each named
// record goes to `lookup`(database, name); a document without a string name
// is passed over. Stops at the first failure. Returns false when the
// selection is none of these forms (the caller decides what else it means).
using RecordLookup =
    std::function<std::expected<void, CommandError>(std::string_view, std::string_view)>;
bool walk_named_selection(const morvalen_core::BsonValue& selection, std::string_view db,
                          std::string_view name_field, const RecordLookup& lookup,
                          std::expected<void, CommandError>& outcome);

}  // namespace morvalen_commands::records
