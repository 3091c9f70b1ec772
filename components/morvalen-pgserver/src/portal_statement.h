// What the extended query protocol keeps of a statement, and the session
// operations that describe it and prepare its parameters.
//
// Thread safety: the functions that plan or read the catalog must run on
// the blocking pool thread that installed the session's types.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/api/portal.h"
#include "halvern/api/results.h"
#include "halvern/api/stmt.h"
#include "halvern/error.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/wire_types.h"

namespace morvalen_pgserver {

// A statement as Parse keeps it: the text is checked only when it is
// described or executed.
struct ParsedStatement {
  using Type = WireType;
  std::string text;
  std::vector<WireType> known_types;  // the declared types that are built in, in order
};

using StoredStatement = halvern::api::stmt::StoredStatement<ParsedStatement>;
using Portal = halvern::api::portal::Portal<ParsedStatement>;

// The columns a statement's result has, without running it: absent when it
// returns no rows. Plans the text, so it runs on a pool thread.
using DescribedFields = std::optional<std::vector<halvern::api::results::FieldInfo>>;
halvern::Result<DescribedFields> describe_fields(PgHandler& session, std::string_view text,
                                                 const morvalen_pgplan::ParamTypes& names);

// The best-known type name of each parameter slot: as many slots as the
// larger of the declared OIDs and the highest $n of the text.
morvalen_pgplan::ParamTypes param_type_names(PgHandler& session, const StoredStatement& statement);

// (table, column) to the column's declared type, over the session's catalog.
morvalen_pgplan::ColumnLookup column_type_lookup(PgHandler& session);

// The pg_prepared_statements entry of a named statement; never fails.
PreparedRecord prepared_record(PgHandler& session, const StoredStatement& statement);

// Describe of a statement: each parameter's OID and the result columns
// (always in text format).
struct StatementDescription {
  std::vector<uint32_t> parameter_oids;
  DescribedFields fields;
};
halvern::Result<StatementDescription> describe_statement(PgHandler& session,
                                                         const StoredStatement& statement);

// The portal's values as stored values, each decoded by its effective type
// (`types`, per slot) or the statement's declared OID, enum labels checked.
halvern::Result<std::vector<morvalen_core::BsonValue>> decode_bound_parameters(
    PgHandler& session, const Portal& portal, std::span<const std::optional<WireType>> types);

// Gives untyped binary parameters the planner's type names, as binary data
// cannot be read without one.
void type_untyped_binary_params(PgHandler& session, const Portal& portal,
                                morvalen_pgplan::ParamTypes& names);

// The effective type of each slot: declared, else the user or built-in
// type of the name.
std::vector<std::optional<WireType>> effective_param_types(
    PgHandler& session, const StoredStatement& statement, const morvalen_pgplan::ParamTypes& names);

}  // namespace morvalen_pgserver
