/*
 * Decides when an index that leaves documents out may still answer a query, and whether a document
 * belongs in a partial index. query_implies_partial and sparse_index_usable look only at the query
 * and the index definition, and true means the needed evidence was found; false means only that it
 * was not, so the index must then be passed over. doc_in_partial evaluates the filter against a
 * real document instead.
 */
#include "morvalen_storage/index_eligibility.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_core/query.h"
#include "morvalen_core/sortkey.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

bool is_operator_name(std::string_view name) { return !name.empty() && name.front() == '$'; }

// An embedded document with at least one field, every name an operator.
bool is_operator_doc(const BsonValue& v) {
  // An empty document is a literal value to compare with, so it does not count as an operator
  // document.
  const auto* d = v.get_if<BsonDocument>();
  if (d == nullptr || d->empty()) return false;
  return std::all_of(d->begin(), d->end(), [](const auto& f) { return is_operator_name(f.first); });
}

constexpr std::array<std::string_view, 5> kProvableOps{"$eq", "$lt", "$gt", "$lte", "$gte"};

bool is_provable(std::string_view op) {
  return std::find(kProvableOps.begin(), kProvableOps.end(), op) != kProvableOps.end();
}

// Whether the query condition (qop, qv) proves the partial condition
// (pop, pv).
bool condition_proves(std::string_view qop, const BsonValue& qv, std::string_view pop,
                      const BsonValue& pv) {
  // Both operands are compared by their sort-key bytes. One that cannot be encoded proves nothing.
  auto v = morvalen_core::sortkey::encode_value(qv);
  auto b = morvalen_core::sortkey::encode_value(pv);
  if (!v || !b) return false;
  if (pop == "$eq") return qop == "$eq" && *v == *b;
  // A range bound proves only within one type class, and never across NaN.
  if (morvalen_core::query::is_nan_bson(qv) || morvalen_core::query::is_nan_bson(pv)) return false;
  // The first byte of the encoding stands for the type class, so a number never proves a bound on
  // a string.
  if (v->empty() || b->empty() || v->front() != b->front()) return false;
  // std::string compares as unsigned bytes, a proper prefix first.
  if (pop == "$lt") {
    // The bound itself is the edge case. For a partial {$lt: 10}, a query {$lte: 10} admits 10 and
    // fails the strict test, while {$lt: 10} passes with equal bounds and {$eq: 9} passes as well.
    if (qop == "$eq" || qop == "$lte") return *v < *b;
    return qop == "$lt" && *v <= *b;
  }
  if (pop == "$lte") return (qop == "$eq" || qop == "$lt" || qop == "$lte") && *v <= *b;
  if (pop == "$gt") {
    // The mirror of $lt: for a partial {$gt: 0}, {$gte: 0} fails and {$gt: 0} passes.
    if (qop == "$eq" || qop == "$gte") return *v > *b;
    return qop == "$gt" && *v >= *b;
  }
  if (pop == "$gte") return (qop == "$eq" || qop == "$gt" || qop == "$gte") && *v >= *b;
  return false;
}

// Each partial condition must be proved by a single query condition; two query bounds are not
// combined. For a partial {$gt: 0, $lt: 10}, the query {$gte: 1, $lt: 5} proves both, while {$gte:
// 1} alone leaves $lt unproved.
bool field_proved(const BsonValue& q, const BsonValue& p) {
  if (is_operator_doc(p)) {
    std::vector<std::pair<std::string_view, const BsonValue*>> conds;
    if (is_operator_doc(q)) {
      for (const auto& [op, operand] : q.as_document()) conds.emplace_back(op, &operand);
    } else {
      conds.emplace_back("$eq", &q);
    }
    for (const auto& [pop, pv] : p.as_document()) {
      // An operator outside the five has no proof rule, so the whole field counts as unproved.
      if (!is_provable(pop)) return false;
      const bool proved = std::any_of(conds.begin(), conds.end(), [&](const auto& c) {
        return condition_proves(c.first, *c.second, pop, pv);
      });
      if (!proved) return false;
    }
    return true;
  }
  // The partial filter holds a literal here, so only equality will do: a literal in the query or
  // its $eq operand.
  const BsonValue* qv = &q;
  if (is_operator_doc(q)) {
    qv = q.as_document().get("$eq");
    if (qv == nullptr) return false;
  }
  return *qv == p;
}

bool is_zero_number(const BsonValue& v) {
  if (v.is_double()) return v.as_double() == 0.0;
  if (v.is_int32()) return v.as_int32() == 0;
  if (v.is_int64()) return v.as_int64() == 0;
  return false;
}

// Whether one entry of a field's operator document still guarantees that a
// matching document holds the field with a non-null value.
bool sparse_acceptable(std::string_view op, const BsonValue& operand) {
  if (op == "$exists") {
    return !(operand.is_bool() && !operand.as_bool()) && !is_zero_number(operand) &&
           !operand.is_null();
  }
  // A comparison with null can match a document that lacks the field, and a sparse index may not
  // hold that document.
  if (is_provable(op)) return !operand.is_null();
  if (op == "$in") {
    const auto* arr = operand.get_if<morvalen_core::BsonArray>();
    return arr == nullptr ||
           std::none_of(arr->begin(), arr->end(), [](const BsonValue& e) { return e.is_null(); });
  }
  // The negated operators match documents without the field, so they give no evidence.
  return op != "$ne" && op != "$nin" && op != "$not";
}

// A literal other than null is evidence, including a document without operator names. When
// operators are present every entry must pass, so {$gt: 5, $ne: 7} is refused because of $ne.
bool sparse_evidence(const BsonValue& v) {
  if (v.is_null()) return false;
  const auto* d = v.get_if<BsonDocument>();
  if (d == nullptr) return true;
  const bool has_operator =
      std::any_of(d->begin(), d->end(), [](const auto& f) { return is_operator_name(f.first); });
  if (!has_operator) return true;
  return std::all_of(d->begin(), d->end(),
                     [](const auto& f) { return sparse_acceptable(f.first, f.second); });
}

}  // namespace

// Fields are looked up by name at the top level of the query only. An empty partial filter is
// implied by any query.
bool query_implies_partial(const BsonDocument& query, const BsonDocument& partial) {
  for (const auto& [field, p] : partial) {
    const BsonValue* q = query.get(field);
    if (q == nullptr || !field_proved(*q, p)) return false;
  }
  return true;
}

// One field with evidence is enough, because a sparse index leaves out only documents that have
// none of its fields. With key {a: 1, b: 1}, the query {b: 5} qualifies and {a: null} does not.
bool sparse_index_usable(const BsonDocument& key_pattern, const BsonDocument& query) {
  for (const auto& [field, direction] : key_pattern) {
    const BsonValue* v = query.get(field);
    if (v != nullptr && sparse_evidence(*v)) return true;
  }
  return false;
}

// The clauses are joined by AND and the first that fails settles it. An evaluation fault is
// returned as an error, so it is not mistaken for a document outside the filter.
std::expected<bool, StorageError> doc_in_partial(const BsonDocument& doc, const IndexDesc& index) {
  if (!index.partial_filter) return true;
  static const BsonDocument kNoVariables;
  for (const auto& [field, clause] : *index.partial_filter) {
    auto matched = morvalen_core::query::match_clause(doc, field, clause, kNoVariables);
    if (!matched) return std::unexpected(query_fault(std::move(matched.error())));
    if (!*matched) return false;
  }
  return true;
}

}  // namespace morvalen_storage
