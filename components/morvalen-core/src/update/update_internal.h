// Private parts of the update module shared by its source files: the
// operator table, the per-path frame, and the few services of the filter
// engine and the expression language that the operators call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_core/fallback.h"
#include "morvalen_core/update.h"

namespace morvalen_core::update::detail {

inline Result<void> ok() { return {}; }
inline std::unexpected<Fallback> bare() { return std::unexpected(Fallback::bare()); }
// A server error raised by an operator about the update document itself.
inline std::unexpected<Fallback> spec_error(int32_t code, std::string_view message) {
  return std::unexpected(Fallback::mongo(code, message));
}
// A server error about the contents of the stored document.
inline std::unexpected<Fallback> doc_error(int32_t code, std::string_view message) {
  Fallback f = Fallback::mongo(code, message);
  f.with_executor_context();
  return std::unexpected(std::move(f));
}

// What every operator sees besides the document and its argument.
struct OpContext {
  const ArrayFilterMap& filters;
  const BsonDocument& positional;
};

// One operator: applies the whole argument document (already known to be a
// non-empty document) to the working document.
using OpFn = Result<void> (*)(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx);

// Field operators.
Result<void> op_set(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx);
Result<void> op_unset(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx);
Result<void> op_rename(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx);
// Arithmetic operators.
Result<void> op_inc(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx);
Result<void> op_mul(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx);
Result<void> op_min(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx);
Result<void> op_max(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx);
Result<void> op_bit(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx);
// Array operators.
Result<void> op_push(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx);
Result<void> op_add_to_set(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx);
Result<void> op_pull(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx);
Result<void> op_pull_all(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx);
Result<void> op_pop(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx);

// The update operator names in one table. "$currentDate" is a valid name
// of an update document but has no operator here: the store resolves it
// before the driver runs, so `fn` is null.
struct OperatorEntry {
  std::string_view name;
  OpFn fn;
};
// The entry of an exact (case-sensitive) name, or null.
const OperatorEntry* find_operator(std::string_view name);

// Expands `field` against the document as it stands and calls
// `apply(concrete_path)` for each concrete path in order; the first error
// ends the walk.
template <typename F>
Result<void> for_each_path(BsonDocument& doc, std::string_view field, const OpContext& ctx,
                           F&& apply) {
  auto paths = expand_path(doc, field, ctx.filters, ctx.positional);
  if (!paths) return std::unexpected(std::move(paths.error()));
  for (const std::string& p : *paths) {
    if (auto r = apply(std::string_view(p)); !r) return r;
  }
  return {};
}

// A component read as an array index: non-empty ASCII digits fitting in 64
// bits (leading zeros allowed).
std::optional<uint64_t> parse_index(std::string_view component);

// True when the text holds "$[" or ".$": a positional path, which the
// diagnostics pass over.
bool looks_positional(std::string_view path);

// ---------------------------------------------------------------------------
// Services of neighbouring modules (update_services.cpp).

// One filter clause (key, value) against a document, with no variables and
// no collation.
Result<bool> clause_holds(const BsonDocument& doc, std::string_view key, const BsonValue& value);
// Query equality of a stored value and a query value, no collation.
Result<bool> query_equal(const BsonValue& stored, const BsonValue& query);
// General value equality of the expression language (1 == 1.0, documents
// in any field order).
Result<bool> value_equal(const BsonValue& a, const BsonValue& b);
// The type name shown in messages ("int", "string", "object", ...).
std::string_view type_name(const BsonValue& v);
// The strict reading of an operator argument as a signed 64-bit integer:
// the integer, no value for a kind that is not a number, or the error.
Result<std::optional<int64_t>> read_int64_argument(const BsonValue& v, std::string_view name);

}  // namespace morvalen_core::update::detail
