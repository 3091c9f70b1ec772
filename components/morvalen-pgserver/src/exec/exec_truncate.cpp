// TRUNCATE execution: the listed tables, and with CASCADE every table that
// references one of them (to any depth), are emptied whole; without
// CASCADE a table referenced from outside the list refuses the statement
// before anything is deleted. RESTART IDENTITY puts the sequences feeding
// the tables' columns back to their start.
#include <algorithm>

#include "executor_internal.h"
#include "morvalen_storage/storage.h"
#include "integrity/sequences.h"

namespace morvalen_pgserver::exec {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

constexpr std::string_view kTruncateTag = "TRUNCATE TABLE";
constexpr std::string_view kCascadeNotice = "truncate cascades to table ";
constexpr std::string_view kReferencedMessage =
    "cannot truncate a table referenced in a foreign key constraint";
// These three-way texts go to storage_err together with the storage layer's own error, so a failed
// TRUNCATE tells which step broke: deleting rows, or reading, decoding or writing a sequence.
constexpr std::string_view kCouldNotTruncate = "could not truncate";
constexpr std::string_view kCouldNotReadSequence = "could not read the sequence";
constexpr std::string_view kCouldNotDecodeSequence = "could not decode the sequence";
constexpr std::string_view kCouldNotRestartSequence = "could not restart the sequence";

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Builds the refusal for TRUNCATE without CASCADE. `by` is the table holding the foreign key and
// `table` the listed one it points at; swapping them would turn both detail and hint around. If b
// has a key to a and only a is listed, the detail reads: Table "b" references "a".
halvern::HalvernError referenced(std::string_view by, std::string_view table) {
  halvern::error::ErrorInfo info(std::string(halvern::error::kSeverityError), "0A000",
                                 std::string(kReferencedMessage));
  info.detail = "Table " + quoted(by) + " references " + quoted(table) + ".";
  info.hint = "Truncate table " + quoted(by) + " at the same time, or use TRUNCATE ... CASCADE.";
  return halvern::HalvernError::user_error(std::move(info));
}

// Accepts either BSON integer width, since a stored start may be int32 or int64; a start that is
// absent or of another type gives 1.
int64_t restart_value(const BsonDocument& sequence) {
  const BsonValue* start = sequence.get("start");
  if (start != nullptr && start->is_int64()) return start->as_int64();
  if (start != nullptr && start->is_int32()) return start->as_int32();
  return 1;
}

// Walks the table's columns and rewrites the record of each sequence a column names. A table the
// session cannot look up, or one with no such columns, counts as success.
halvern::Result<void> restart_sequences(PgHandler& session, const std::string& table) {
  auto def = session.lookup(table);
  if (!def) return {};
  morvalen_storage::Storage& store = session.storage();
  const std::string db = session.current_database();
  for (const auto& column : def->columns) {
    if (!column.sequence) continue;
    const BsonDocument filter{{"_id", *column.sequence}};
    auto found = store.find_matching(db, kSequencesCollection, filter);
    if (!found)
      return std::unexpected(
          PgHandler::storage_err(kCouldNotReadSequence, std::move(found.error())));
    // A column may name a sequence that has no record; there is nothing to restart, so it is
    // passed over without an error.
    if (found->empty()) continue;
    auto sequence = morvalen_core::decode_document(found->front());
    if (!sequence)
      return std::unexpected(
          PgHandler::storage_err(kCouldNotDecodeSequence, std::move(sequence.error())));
    // For a start of 100 this writes last_value 100 with is_called false, which in PostgreSQL's
    // convention makes 100 itself the next value handed out, not 101.
    const BsonDocument update{
        {"$set", BsonDocument{{"last_value", restart_value(*sequence)}, {"is_called", false}}}};
    // The lambda bounds the ticket's life: it is held across this one update and destroyed on
    // return, before the error handling and the next column.
    auto written = [&] {
      auto ticket = store.write_tickets().acquire();
      return store.update_matching_leveled(db, kSequencesCollection, filter, update, false, false,
                                           {}, {}, nullptr, nullptr, false, false);
    }();
    if (!written)
      return std::unexpected(
          PgHandler::storage_err(kCouldNotRestartSequence, std::move(written.error())));
    // Reached only once the update has succeeded, so the session is never told of a write that
    // failed.
    session.note_sequence_written(*column.sequence);
  }
  return {};
}

}  // namespace

// Works in stages: check every name, grow the target list along foreign keys, delete, then restart
// sequences. Anything that can refuse the statement by its names or keys comes before the first
// delete.
ExecResult branch(ExecContext& cx, St::Truncate&& s) {
  PgHandler& session = cx.session;
  // Must precede the loop that fills `temporary`, which dereferences each lookup without testing
  // it.
  for (const auto& name : s.names)
    if (!session.lookup(name))
      return std::unexpected(PgHandler::err(morvalen_pgplan::Error::undefined_table(name)));
  auto defs = session.all_table_defs();
  if (!defs) return std::unexpected(std::move(defs.error()));

  std::vector<std::string> targets = s.names;
  // Keys join temporary tables only to temporary ones, and permanent to
  // permanent: a permanent table's key to a name the session's temporary
  // table hides is to the permanent table of that name.
  std::vector<bool> temporary;
  for (const auto& name : targets) temporary.push_back(session.lookup(name)->temp);
  // Indexed because the body appends to `targets`, so added tables are visited in turn. With b
  // referencing a and c referencing b, TRUNCATE a CASCADE goes from {a} to {a, b} to {a, b, c}.
  for (size_t i = 0; i < targets.size(); ++i) {
    // A copy, not a reference: push_back below may reallocate the vector while `current` is still
    // in use.
    const std::string current = targets[i];
    const bool current_temp = temporary[i];
    for (const auto& def : *defs) {
      if (def.temp != current_temp) continue;
      // Tables already on the list are skipped, which lets self-references and cycles of keys end,
      // and lets a listed pair of tables reference each other without CASCADE.
      if (std::find(targets.begin(), targets.end(), def.table) != targets.end()) continue;
      const bool references =
          std::any_of(def.foreign_keys.begin(), def.foreign_keys.end(),
                      [&](const auto& key) { return key.ref_table == current; });
      if (!references) continue;
      if (!s.cascade) return std::unexpected(referenced(def.table, current));
      session.notice("00000", std::string(kCascadeNotice) + quoted(def.table));
      targets.push_back(def.table);
      // Kept in step with `targets`: entry i of one describes entry i of the other.
      temporary.push_back(def.temp);
    }
  }

  // The empty filter matches every document. The first failure ends the statement.
  for (const auto& table : targets)
    if (auto gone = session.storage().delete_matching(session.current_database(),
                                                      session.collection_of(table), BsonDocument(),
                                                      0, {}, nullptr);
        !gone)
      return std::unexpected(PgHandler::storage_err(kCouldNotTruncate, std::move(gone.error())));
  // Runs over the grown list, so tables reached by CASCADE have their sequences restarted too.
  if (s.restart_identity)
    for (const auto& table : targets)
      if (auto ok = restart_sequences(session, table); !ok)
        return std::unexpected(std::move(ok.error()));
  return completed(halvern::api::results::Tag(std::string(kTruncateTag)));
}

}  // namespace morvalen_pgserver::exec
