/*
 * Answers the distinct command by gathering the different values found under one key path in the
 * documents a filter matches. The handler checks the arguments, reads through find_collated,
 * decodes each document and passes what it finds to push_distinct, which asks same_value about the
 * values kept so far. One collation, taken from the request, serves both the read and the
 * comparison. Values come back in the order they were first met.
 */
#include "morvalen_commands/distinct.h"

#include <fmt/format.h>

#include "morvalen_commands/argtypes.h"
#include "morvalen_commands/util.h"
#include "morvalen_core/paths.h"
#include "morvalen_core/query.h"

namespace morvalen_commands::distinct {

namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_core::collation::Collation;

constexpr std::string_view kCommandName = "distinct";

// The collation applies only when both sides are strings. If the collated comparison yields no
// answer, the strings are compared for plain equality, so the caller gets a result in either case.
bool same_value(const BsonValue& a, const BsonValue& b, const Collation* collation) {
  if (collation && a.is_string() && b.is_string()) {
    auto equal = morvalen_core::collation::equal(a.as_string(), b.as_string(), *collation);
    return equal ? *equal : a.as_string() == b.as_string();
  }
  // BsonValue equality is type-exact: numbers of different types differ.
  return a == b;
}

}  // namespace

// Scans the kept values for each candidate, so the cost grows with the number of distinct values.
// The first spelling met stays: under a collation that equates "a" and "A", the input "a", "A"
// leaves just "a".
void push_distinct(std::vector<BsonValue>& values, const BsonValue& candidate,
                   const Collation* collation) {
  for (const auto& value : values) {
    if (same_value(value, candidate, collation)) return;
  }
  values.push_back(candidate);
}

HandlerResult distinct(const BsonDocument& body, CommandContext& ctx) {
  namespace at = argtypes;
  auto coll = util::coll_arg(body, kCommandName);
  if (!coll) return std::unexpected(coll.error());
  if (auto c = at::require_object(body, "query", "distinctCommandRequest.query"); !c) {
    return std::unexpected(c.error());
  }
  if (auto c = at::require_object(body, "collation", "distinctCommandRequest.collation"); !c) {
    return std::unexpected(c.error());
  }
  const BsonValue* let = body.get("let");
  if (const BsonValue* q = body.get("query"); q && q->is_document()) {
    at::BoundNames names;
    if (let && let->is_document()) {
      for (const auto& [name, value] : let->as_document()) names.push_back(name);
    }
    // The names bound by let are collected first, so that expressions in the filter can be checked
    // against them before storage is touched.
    if (auto problem = at::expression_problem_in_filter(q->as_document(), names)) {
      return std::unexpected(at::problem_error(*problem));
    }
  }
  const BsonValue* key = body.get("key");
  if (!key || key->is_null()) {
    return CommandError(40414, "Location40414",
                        "BSON field 'distinct.key' is missing but a required field")
        .into_reply();
  }
  if (!key->is_string()) {
    return CommandError::type_mismatch(
               fmt::format("BSON field 'distinct.key' is the wrong type '{}', expected type "
                           "'string'",
                           morvalen_core::query::bson_type_name(*key)))
        .into_reply();
  }
  const BsonDocument query = util::doc_field(body, "query");
  const auto collation = util::collation_of(body);
  // Points into the local optional, which has to outlive both the read and the loop below.
  const Collation* collation_ref = collation ? &*collation : nullptr;
  const BsonDocument let_vars = util::resolve_let_vars(let);
  if (auto c = at::require_hint(body, "hint"); !c) return std::unexpected(c.error());
  const BsonValue* hint = body.get("hint");

  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(store.error());
  auto docs = (*store)->find_collated(ctx.db, *coll, query, nullptr, hint, collation_ref, let_vars);
  if (!docs) return std::unexpected(util::command_error_during(docs.error(), kCommandName));

  std::vector<BsonValue> values;
  for (const auto& raw : *docs) {
    auto doc = morvalen_core::decode_document(raw);
    if (!doc) return std::unexpected(CommandError::internal("decode: " + doc.error().message));
    const BsonValue* found = morvalen_core::paths::get_path(*doc, key->as_string());
    if (!found) continue;
    // An array is unwound one level: [1, [2, 3], 1] adds 1 and [2, 3], and an empty array adds
    // nothing.
    if (found->is_array()) {
      for (const auto& element : found->as_array()) push_distinct(values, element, collation_ref);
    } else {
      push_distinct(values, *found, collation_ref);
    }
  }
  return BsonDocument{{"values", BsonArray(std::move(values))}, {"ok", 1.0}};
}

}  // namespace morvalen_commands::distinct
