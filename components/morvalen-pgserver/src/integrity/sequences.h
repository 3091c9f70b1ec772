// Serial sequences: the documents of "__sql_sequences__" that feed serial
// columns, advanced for INSERT and named for CREATE TABLE.
//
// A sequence advances outside the caller's user transaction and under a
// lock of its own, as PostgreSQL's nextval does: two sessions inserting
// into one table in open transactions never get the same value and never
// conflict on the sequence, and a rolled-back INSERT leaves a gap. A
// sequence created by the caller's still-open transaction is invisible
// outside it, and is advanced inside it instead (no other session can
// reach it yet).
//
// Thread safety: the per-sequence locks are process-wide; everything else
// belongs to the calling session's statement.
#pragma once

#include <memory>
#include <vector>

#include "halvern/error.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgcatalog/table_def.h"

namespace morvalen_storage {
class Storage;
}

namespace morvalen_pgserver {

class PgHandler;

inline constexpr std::string_view kSequencesCollection = "__sql_sequences__";

// Gives every row that lacks a sequence-fed column the sequence's next
// value, one column after the other in declaration order. The sequence is
// read even when no row needs a value, so a missing sequence always fails
// (42P01); 2200H when a value would pass the sequence's maximum, with
// nothing written for that column.
halvern::Result<void> apply_serial_defaults(PgHandler& session,
                                            const morvalen_pgcatalog::TableDef& def,
                                            std::vector<morvalen_core::BsonDocument>& rows);

// Writes back, for every sequence this process holds a block of values
// for in the session's database, the last value handed out, and drops the
// block: the documents then say exactly where the sequences stand, as a
// statement that captures or rewrites them inside a transaction needs, so
// that undoing it brings back the next value and not the end of a block.
// Nothing once the session's transaction has begun reading.
halvern::Result<void> return_sequence_blocks(PgHandler& session);

// The same for every database of `store`, when a server stops with no
// statement left running: a clean restart then goes on where the
// sequences stood, without skipping the rest of their blocks.
void return_sequence_blocks_at_stop(const std::shared_ptr<morvalen_storage::Storage>& store);

// Renames the columns' sequences that another table's sequence or a
// relation already bears, by appending 1, 2, ... to the name until it is
// free. A sequence document left over by an earlier table of the same
// name and column is not in the way: CREATE TABLE replaces it.
halvern::Result<void> choose_sequence_names(PgHandler& session, morvalen_pgcatalog::TableDef& def);

// "<table>.<column>", a sequence's `owned_by`.
std::string sequence_owner(std::string_view table, std::string_view column);

}  // namespace morvalen_pgserver
