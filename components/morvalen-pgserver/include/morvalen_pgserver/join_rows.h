// Joins of two relations: the combined rows of an inner, cross or left
// join, one document per output row keyed by the join's output keys.
//
// The right side is hashed on its join key, so matching costs one lookup
// per left row; the right rows that match one left row keep their order,
// and the output is left-major. Keys match when their values are the same
// under the value identity of grouping (numbers by value, whatever their
// kind), and a regtype or regclass key matches the integer of its OID.
// NULL and missing keys match nothing.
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
// computed and a named relation is read whole. With `enough`, a join
// without its own order stops once it has produced that many rows, as the
// caller would cut the rest away. The backend's cancel and terminate
// requests are checked as the pairs are formed.
halvern::Result<std::vector<morvalen_core::BsonDocument>> join_docs_with(
    PgHandler& session, const morvalen_pgplan::JoinSelect& join,
    const std::vector<morvalen_core::BsonDocument>* left,
    const std::vector<morvalen_core::BsonDocument>* right,
    std::optional<uint64_t> enough = std::nullopt);

// The join's rows as they are pulled, in join_docs_with's order (for a
// join without its own order): both sides are read now, each pair is
// formed only when asked for, so no product is ever held whole. Fails as
// join_docs_with does before any row is made.
halvern::Result<DocSource> join_rows_stream(PgHandler& session,
                                            const morvalen_pgplan::JoinSelect& join);

}  // namespace morvalen_pgserver
