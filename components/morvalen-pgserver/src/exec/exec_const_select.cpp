// SELECT without FROM and rows the planner computed (VALUES, unnest).
#include <memory>
#include <utility>

#include "executor_internal.h"
#include "morvalen_pgserver/const_rows.h"
#include "morvalen_pgserver/row_stream.h"
#include "morvalen_pgserver/select_rows.h"
#include "morvalen_pgserver/wire_types.h"

namespace morvalen_pgserver::exec {
namespace {

using halvern::api::results::FieldInfo;

// The fields are moved into a shared constant vector, so holders of the schema can share it
// without copying and cannot change it.
halvern::api::results::Schema schema_of(std::vector<FieldInfo> fields) {
  return std::make_shared<const std::vector<FieldInfo>>(std::move(fields));
}

}  // namespace

ExecResult branch(ExecContext& cx, St::ConstSelect&& s) {
  // The rows are computed in full before any field is described, so an error in a column ends the
  // statement before a response exists.
  auto rows = const_rows(cx.session, s);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<FieldInfo> fields;
  fields.reserve(s.columns.size());
  TypeResolver types = cx.session.type_resolver();
  for (const auto& c : s.columns) {
    // The session's user types are tried first; wire_type describes the column only when none
    // matches.
    std::optional<WireType> user = types.user_wire_type(c.type);
    fields.push_back(field_sourced(cx.session, c.name, user ? std::move(*user) : wire_type(c.type),
                                   c.typmod, std::nullopt));
  }
  return rows_response(constant_rows(schema_of(std::move(fields)), std::move(*rows), cx.format));
}

ExecResult branch(ExecContext& cx, St::ConstRows&& s) {
  // The rows come ready from the plan, but refused OFFSET or LIMIT counts must still fail the
  // statement.
  if (auto ok = check_row_counts(s.offset, s.limit); !ok)
    return std::unexpected(std::move(ok.error()));
  std::vector<FieldInfo> fields;
  fields.reserve(s.names.size());
  // A user type (an enum's label cast to it) is described by its own OID.
  TypeResolver types = cx.session.type_resolver();
  for (size_t i = 0; i < s.names.size(); ++i) {
    // The type list may be shorter than the name list: with three names and two types, the third
    // column is described as text.
    const std::string type = i < s.types.size() ? s.types[i] : "text";
    std::optional<WireType> user = types.user_wire_type(type);
    // A type modifier of -1 means none, as in PostgreSQL's row descriptions.
    fields.push_back(field_sourced(cx.session, s.names[i],
                                   user ? std::move(*user) : wire_type(type), -1, std::nullopt));
  }
  return rows_response(constant_rows(schema_of(std::move(fields)), std::move(s.rows), cx.format));
}

}  // namespace morvalen_pgserver::exec
