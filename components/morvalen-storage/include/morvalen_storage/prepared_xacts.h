// Prepared transactions: user transactions that a SQL session hands to the
// store under a global id (gid) to be committed or rolled back later, from
// any session, also after a restart.
//
// A prepared transaction lives in two forms at once. The live form is the
// user transaction itself, still open on its engine session, kept in the
// store's UserTransactions under the gid. The recorded form is one row of
// the prepared-transaction table: the gid, the preparing role and
// database, the time, a number minted for the record (its xid) and a copy
// of every oplog entry of the transaction, so that after a restart the
// transaction can be replayed. The record table is always logged and the
// record is forced to stable storage before preparation returns, whatever
// the data tables' logging or the oplog mode: an answered PREPARE survives
// a crash.
//
// The live transaction also writes a finish mark, keyed by the record's
// xid, into a second always-logged table. The mark commits or vanishes
// with the transaction's own writes, so a record whose mark exists belongs
// to a transaction already committed (a crash came between the commit and
// the record's removal): finishing it only removes the record, never
// applies the writes again. The record itself cannot be removed inside
// the transaction: it was committed after the transaction's snapshot, so
// the transaction does not see it and the engine's removal there does
// nothing.
//
// The operations are members of Storage (storage.h); this header holds the
// record's summary, the limits and the row helpers.
//
// Thread safety: every operation may be called from any thread.
// Preparing, committing and rolling back prepared transactions are
// serialised store-wide, so a transaction is applied by one caller only;
// listing and reading take no lock and see committed records only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

inline constexpr std::string_view kPreparedXactsTable = "table:morvalen_prepared_xacts";
// Finish marks: key the record's xid (q), value the gid.
inline constexpr std::string_view kPreparedDoneTable = "table:morvalen_prepared_done";

// Limits of the SQL side, also held by the store at the moment of writing
// so that concurrent preparations cannot pass them together.
inline constexpr size_t kMaxPreparedXacts = 100;
inline constexpr size_t kMaxGidBytes = 199;
inline constexpr std::string_view kTooManyPreparedText =
    "maximum number of prepared transactions reached";

// The summary of one record, what preparation returns and the listing
// gives. `owner` and `database` are what the preparing session passed:
// the SQL side allows finishing only to that role (or a superuser) and
// only from that database.
struct PreparedXact {
  std::string gid;
  std::string owner;
  std::string database;
  int64_t prepared = 0;  // milliseconds since the Unix epoch
  int64_t xid = 0;

  friend bool operator==(const PreparedXact&, const PreparedXact&) = default;
};

// The record of `gid` as committed (read in a session of its own); none
// when there is none.
std::expected<std::optional<morvalen_core::BsonDocument>, StorageError> read_prepared_row(
    morvalen_wt::Session& session, std::string_view gid);
// Removes the record of `gid` in `session` (in its transaction when one is
// open); a missing record is no error.
std::expected<void, StorageError> delete_prepared_row(morvalen_wt::Session& session,
                                                      std::string_view gid);
// The summary fields of a record; Internal "prepared transaction record
// lacks <field>" for the first one missing or of another type.
std::expected<PreparedXact, StorageError> prepared_summary(const morvalen_core::BsonDocument& rec);

}  // namespace morvalen_storage
