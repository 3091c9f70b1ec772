// Joins of two relations: the combined rows of an inner, cross or left
// join, one document per output row keyed by the join's output keys.
//
// A left side stored in a table is read a page at a time. A right side
// stored in a table whose primary key is the join key (integers beside
// integers, text beside text) is found by that key for each page of left
// rows, until the left rows met outnumber what finding beats reading the
// table for; any other right side is read whole and hashed on its join
// key. Either way matching costs one lookup per left row; the right rows
// that match one left row keep their order, and the output is left-major.
// Keys match when their values are the same under the value identity of
// grouping (numbers by value, whatever their kind), and a regtype or
// regclass key matches the integer of its OID. NULL and missing keys
// match nothing.
//
// Thread safety: runs on the statement's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "halvern/error.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgserver/row_stream.h"
#include "morvalen_pgserver/lib.h"

namespace morvalen_pgserver {

// The join's rows. `left` and `right`, when given, are the documents of
// that side already produced; otherwise a derived table's rows are
// computed and a named relation is read as above. With `enough`, a join
// without its own order stops once it has produced that many rows, as the
// caller would cut the rest away. The backend's cancel and terminate
// requests are checked as the pairs are formed.
halvern::Result<std::vector<morvalen_core::BsonDocument>> join_docs_with(
    PgHandler& session, const morvalen_pgplan::JoinSelect& join,
    const std::vector<morvalen_core::BsonDocument>* left,
    const std::vector<morvalen_core::BsonDocument>* right,
    std::optional<uint64_t> enough = std::nullopt);

// The join's rows as they are pulled, in join_docs_with's order (for a
// join without its own order): each pair is formed only when asked for,
// and a stored left side is read, and a right side found by key, as the
// rows are pulled, so a LIMIT that the first rows meet reads one page.
// All of its reads see one snapshot: that of the user transaction it runs
// in, or else a read transaction of its own, held until the stream is
// dropped. Inside a user transaction whose rows may be pulled where it is
// not active (a cursor being declared, an extended-protocol group's
// Execute with a row limit) both sides are read now instead. Fails as
// join_docs_with does before any row is made. `wanted`: at most that many
// rows will be pulled (a LIMIT); without it the caller may pull them all.
halvern::Result<DocSource> join_rows_stream(PgHandler& session,
                                            const morvalen_pgplan::JoinSelect& join,
                                            std::optional<uint64_t> wanted = std::nullopt);

}  // namespace morvalen_pgserver
