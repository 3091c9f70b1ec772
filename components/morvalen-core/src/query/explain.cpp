// Explain's canonical filter form and the stage tree of a find.
#include "morvalen_core/explain.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvalen_core::explain {
namespace {

// Rank for operators missing from match_type_rank's table and for clauses with no operator to
// rank. It must stay above the table's largest rank, 22, so that such clauses sort last.
constexpr int32_t kOtherRank = 99;

bool is_operator(std::string_view key) { return !key.empty() && key.front() == '$'; }

// Stands for a condition that no document meets. canonical_match looks for this key to collapse a
// conjunction, so the key here and the one tested there must agree.
const BsonDocument& always_false() {
  static const BsonDocument kAlwaysFalse{{"$alwaysFalse", int32_t{1}}};
  return kAlwaysFalse;
}

// One key starting with "$" is enough for field_clauses to read the whole document as operators;
// {"x": 1} and an empty document have none and are compared as literal values.
bool has_operator_key(const BsonValue& v) {
  const BsonDocument* d = v.get_if<BsonDocument>();
  if (!d) return false;
  return std::any_of(d->begin(), d->end(), [](const auto& f) { return is_operator(f.first); });
}

BsonDocument field_op(std::string_view field, std::string_view op, BsonValue arg) {
  return one(field, BsonValue(one(op, std::move(arg))));
}

// Type names and their codes, as "$type" accepts them.
struct TypeAlias {
  std::string_view name;
  int32_t code;
};
constexpr TypeAlias kTypeAliases[] = {
    {"double", 1},      {"string", 2},     {"object", 3},
    {"array", 4},       {"binData", 5},    {"undefined", 6},
    {"objectId", 7},    {"bool", 8},       {"date", 9},
    {"null", 10},       {"regex", 11},     {"dbPointer", 12},
    {"javascript", 13}, {"symbol", 14},    {"javascriptWithScope", 15},
    {"int", 16},        {"timestamp", 17}, {"long", 18},
    {"decimal", 19},    {"maxKey", 127},   {"minKey", -1},
};

// The integer a "$type" list sorts by.
int64_t type_sort_value(const BsonValue& v) {
  if (v.is_int32()) return v.as_int32();
  if (v.is_int64()) return v.as_int64();
  if (v.is_double()) {
    const double d = v.as_double();
    // A NaN compares false with both bounds below, and casting it to an integer is undefined, so
    // it is settled first.
    if (std::isnan(d)) return 0;
    // The bounds are 2^63 and -2^63. Equality is included here because 2^63 does not fit in
    // int64_t, while -2^63 does and goes through the cast.
    if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return std::numeric_limits<int64_t>::max();
}

// Replaces known names with their codes in a copy, then sorts: ["int", "double"] becomes [16, 1]
// and ends as [1, 16]. A name outside the table stays a string and turns sorting off for the whole
// list.
BsonArray type_list(const BsonValue& arg) {
  BsonArray list = arg.is_array() ? arg.as_array() : BsonArray{arg};
  bool any_string = false;
  for (BsonValue& v : list) {
    if (v.is_string()) {
      auto it = std::find_if(std::begin(kTypeAliases), std::end(kTypeAliases),
                             [&](const TypeAlias& a) { return a.name == v.as_string(); });
      if (it != std::end(kTypeAliases)) v = BsonValue(it->code);
    }
    any_string = any_string || v.is_string();
  }
  if (!any_string) {
    std::stable_sort(list.begin(), list.end(), [](const BsonValue& a, const BsonValue& b) {
      return type_sort_value(a) < type_sort_value(b);
    });
  }
  // Only strings, or a mix: the order stays as written.
  return list;
}

// Positions of the set bits of a non-negative integer, ascending.
BsonArray bit_positions(uint64_t bits) {
  BsonArray out;
  for (int32_t i = 0; i < 64; ++i) {
    // The shift binds tighter than "&", so this tests bit i. For 5 (binary 101) the result is [0,
    // 2].
    if (bits >> i & 1) out.emplace_back(i);
  }
  return out;
}

bool is_bits_operator(std::string_view op) {
  return op == "$bitsAllSet" || op == "$bitsAnySet" || op == "$bitsAllClear" ||
         op == "$bitsAnyClear";
}

void append_all(Clauses& out, Clauses more) {
  for (BsonDocument& c : more) out.push_back(std::move(c));
}

// build_stage_tree passes only non-negative values, so an overflow can only go upwards and the
// maximum is the right end to stop at.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<int64_t>::max();
  return r;
}

}  // namespace

BsonDocument one(std::string_view key, BsonValue value) {
  BsonDocument d;
  d.append(std::string(key), std::move(value));
  return d;
}

int32_t match_type_rank(std::string_view op) {
  struct Rank {
    std::string_view op;
    int32_t rank;
  };
  static constexpr Rank kRanks[] = {
      {"$and", 0},         {"$or", 1},
      {"$nor", 2},         {"$elemMatch", 3},
      {"$size", 5},        {"$eq", 6},
      {"$lte", 7},         {"$lt", 8},
      {"$gt", 9},          {"$gte", 10},
      {"$regex", 11},      {"$mod", 12},
      {"$exists", 13},     {"$in", 14},
      {"$bitsAllSet", 15}, {"$bitsAllClear", 16},
      {"$bitsAnySet", 17}, {"$bitsAnyClear", 18},
      {"$not", 19},        {"$type", 20},
      {"$expr", 21},       {"$_internalExprEq", 22},
  };
  for (const Rank& r : kRanks) {
    if (r.op == op) return r.rank;
  }
  return kOtherRank;
}

// Sort key of one clause: operator rank, then field name. {"a": {"$gt": 1}} gives {9, "a"} and
// {"b": {"$eq": 2}} gives {6, "b"}, so b comes first. A top-level operator has no field and uses
// an empty name.
std::pair<int32_t, std::string> rank(const BsonDocument& clause) {
  if (clause.empty()) return {kOtherRank, ""};
  const auto& [key, value] = clause.at(0);
  if (is_operator(key)) return {match_type_rank(key), ""};
  const BsonDocument* d = value.get_if<BsonDocument>();
  // Only the first key counts, so a "$regex" clause must carry "$regex" ahead of "$options", as
  // field_clauses builds it; the other way round it would rank 99.
  const int32_t r = d && !d->empty() ? match_type_rank(d->at(0).first) : kOtherRank;
  return {r, key};
}

// Elements that are not documents are left out, so the result can be shorter than the input or
// empty. The callers in clauses choose their form by this reduced count.
std::vector<BsonDocument> canonical_children(const BsonValue& branches) {
  std::vector<BsonDocument> out;
  if (const BsonArray* a = branches.get_if<BsonArray>()) {
    for (const BsonValue& e : *a) {
      if (e.is_document()) out.push_back(canonical_match(e));
    }
  }
  return out;
}

// Undoes the "$and" that canonical_match puts around several clauses, so that a branch can be
// spliced into an outer list without nesting. An empty document is no condition and gives no
// clauses.
Clauses clauses_of_canonical(const BsonDocument& canonical) {
  if (canonical.empty()) return {};
  if (canonical.size() == 1 && canonical.at(0).first == "$and") {
    if (const BsonArray* a = canonical.at(0).second.get_if<BsonArray>()) {
      Clauses out;
      for (const BsonValue& e : *a) {
        if (e.is_document()) out.push_back(e.as_document());
      }
      return out;
    }
  }
  return {canonical};
}

Clauses negate(const BsonDocument& canonical) {
  Clauses out;
  // The list holds copies, so moving out of c leaves the argument intact.
  for (BsonDocument& c : clauses_of_canonical(canonical)) {
    if (c.empty()) continue;
    auto& [key, value] = c.at(0);
    // "$not" needs a field to sit under: {"a": {"$gt": 1}} becomes {"a": {"$not": {"$gt": 1}}}. A
    // clause such as "$or" has none and is wrapped in "$nor" instead.
    if (is_operator(key)) {
      out.push_back(one("$nor", BsonArray{BsonValue(std::move(c))}));
    } else {
      out.push_back(field_op(key, "$not", std::move(value)));
    }
  }
  return out;
}

// Splits one field's condition by operator into clauses that must hold together: {"$gt": 1, "$ne":
// 5} gives a "$gt" clause and a "$not" around "$eq".
Clauses field_clauses(std::string_view field, const BsonValue& cond) {
  if (!has_operator_key(cond)) return {field_op(field, "$eq", cond)};
  const BsonDocument& ops = cond.as_document();
  Clauses out;
  for (const auto& [op, arg] : ops) {
    const BsonArray* arr = arg.get_if<BsonArray>();
    if (op == "$ne") {
      out.push_back(field_op(field, "$not", BsonValue(one("$eq", arg))));
    } else if (op == "$in" && arr && arr->empty()) {
      out.push_back(always_false());
    } else if (op == "$in" && arr && arr->size() == 1) {
      // A one-element list takes the form of a plain equality, so {"a": {"$in": [5]}} and {"a": 5}
      // print alike.
      out.push_back(field_op(field, "$eq", (*arr)[0]));
    } else if (op == "$nin") {
      out.push_back(field_op(field, "$not", BsonValue(one("$in", arg))));
    } else if (op == "$all" && arr) {
      // An empty list matches nothing, so it needs the marker; without it the loop would add no
      // clause and the condition would vanish. Otherwise [1, 2] gives two "$eq" clauses.
      if (arr->empty()) out.push_back(always_false());
      for (const BsonValue& e : *arr) {
        const BsonDocument* d = e.get_if<BsonDocument>();
        if (d && d->size() == 1 && d->at(0).first == "$elemMatch") {
          out.push_back(field_op(field, "$elemMatch", canonical_match(d->at(0).second)));
        } else {
          out.push_back(field_op(field, "$eq", e));
        }
      }
    } else if (op == "$type") {
      out.push_back(field_op(field, "$type", type_list(arg)));
    } else if (op == "$regex") {
      BsonDocument re = one("$regex", arg);
      if (const BsonValue* opts = ops.get("$options")) re.append("$options", *opts);
      out.push_back(one(field, BsonValue(std::move(re))));
    } else if (op == "$options") {
      // Travels with "$regex".
    } else if (op == "$elemMatch") {
      const BsonDocument* d = arg.get_if<BsonDocument>();
      // An argument with an operator key, such as {"$gte": 1}, is kept as written. Without one it
      // is a filter on element documents and is canonicalized like a top-level filter.
      if (d && !d->empty() && has_operator_key(arg)) {
        out.push_back(field_op(field, "$elemMatch", arg));
      } else {
        out.push_back(field_op(field, "$elemMatch", canonical_match(arg)));
      }
    } else if (is_bits_operator(op) && ((arg.is_int32() && arg.as_int32() >= 0) ||
                                        (arg.is_int64() && arg.as_int64() >= 0))) {
      // The sign checks above make the cast keep the value. A negative, double or array mask goes
      // to the last branch unchanged.
      const uint64_t bits = arg.is_int32() ? static_cast<uint64_t>(arg.as_int32())
                                           : static_cast<uint64_t>(arg.as_int64());
      out.push_back(field_op(field, op, bit_positions(bits)));
    } else {
      out.push_back(field_op(field, op, arg));
    }
  }
  return out;
}

// Flattens a filter into clauses that must all hold, in the filter's order; sorting is left to
// canonical_match. Nested "$and" lists are spliced in by recursion.
Clauses clauses(const BsonDocument& filter) {
  Clauses out;
  for (const auto& [key, value] : filter) {
    if (key == "$and") {
      if (const BsonArray* a = value.get_if<BsonArray>()) {
        for (const BsonValue& e : *a) {
          if (e.is_document()) append_all(out, clauses(e.as_document()));
        }
      }
    } else if (key == "$or") {
      std::vector<BsonDocument> branches = canonical_children(value);
      // A lone branch means the same as its own condition, so its clauses join the outer list.
      // With no branch left the empty "$or" is still written.
      if (branches.size() == 1) {
        append_all(out, clauses_of_canonical(branches[0]));
      } else {
        out.push_back(one("$or", BsonArray(branches.begin(), branches.end())));
      }
    } else if (key == "$nor") {
      std::vector<BsonDocument> branches = canonical_children(value);
      if (branches.size() >= 2) {
        out.push_back(one("$nor", BsonArray(branches.begin(), branches.end())));
      } else if (branches.size() == 1) {
        append_all(out, negate(branches[0]));
      }
    } else if (key == "$comment") {
      // Not a condition.
    } else if (is_operator(key)) {
      out.push_back(one(key, value));
    } else {
      append_all(out, field_clauses(key, value));
    }
  }
  return out;
}

// Recursive through clauses, which calls back here for branches and "$elemMatch" filters. No
// condition gives an empty document, one clause stands bare, and several end in a sorted "$and".
BsonDocument canonical_match(const BsonValue& filter) {
  const BsonDocument* doc = filter.get_if<BsonDocument>();
  if (!doc || doc->empty()) return {};
  Clauses list = clauses(*doc);
  if (list.empty()) return {};
  for (const BsonDocument& c : list) {
    // In a conjunction one impossible clause decides the whole: {"a": {"$in": []}, "b": 1} becomes
    // {"$alwaysFalse": 1}.
    if (c.size() == 1 && c.at(0).first == "$alwaysFalse") return always_false();
  }
  // Returning before the "$nor" expansion below means that a "$nor" which is the only clause keeps
  // its form.
  if (list.size() == 1) return std::move(list[0]);

  Clauses final_list;
  for (BsonDocument& c : list) {
    const BsonArray* nor =
        c.size() == 1 && c.at(0).first == "$nor" ? c.at(0).second.get_if<BsonArray>() : nullptr;
    if (!nor) {
      final_list.push_back(std::move(c));
      continue;
    }
    for (const BsonValue& branch : *nor) {
      if (branch.is_document()) append_all(final_list, negate(branch.as_document()));
    }
  }
  std::vector<std::pair<std::pair<int32_t, std::string>, BsonDocument>> keyed;
  keyed.reserve(final_list.size());
  for (BsonDocument& c : final_list) {
    auto key = rank(c);
    keyed.emplace_back(std::move(key), std::move(c));
  }
  // Stability matters: clauses with equal rank and field stay in the filter's order, so the output
  // does not vary.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  BsonArray sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, c] : keyed) sorted.emplace_back(std::move(c));
  return one("$and", std::move(sorted));
}

// Works from the inside out: current becomes the inputStage of the next wrapper, so the order of
// the blocks is the order of execution, namely scan, sort, skip, projection, limit.
BsonDocument build_stage_tree(BsonDocument scan, const BsonDocument* sort, bool sorted_by_index,
                              const BsonDocument* projection, int64_t skip, int64_t limit) {
  // A negative limit counts by its magnitude and 0 means none. The smallest int64_t has no
  // positive counterpart, so negating it would overflow; it is taken as no limit.
  const int64_t lim =
      limit == std::numeric_limits<int64_t>::min() ? 0 : (limit < 0 ? -limit : limit);
  const int64_t skp = skip > 0 ? skip : 0;
  BsonDocument current = std::move(scan);
  bool limit_folded = false;

  if (sort && !sort->empty() && !sorted_by_index) {
    BsonDocument s;
    s.append("stage", "SORT");
    s.append("sortPattern", *sort);
    s.append("memLimit", int64_t{104857600});
    if (lim >= 1) {
      // SKIP runs after the sort and discards documents, so the sort must keep those too: skip 5
      // with limit 10 gives 15. What SKIP passes on is then within the limit, and no LIMIT stage
      // is added.
      s.append("limitAmount", saturating_add(lim, skp));
      limit_folded = true;
    }
    s.append("type", "simple");
    s.append("inputStage", std::move(current));
    current = std::move(s);
  }
  if (skp >= 1) {
    BsonDocument s;
    s.append("stage", "SKIP");
    s.append("skipAmount", skp);
    s.append("inputStage", std::move(current));
    current = std::move(s);
  }
  if (projection && !projection->empty()) {
    // {"a": 1, "_id": 0} is simple; a dotted key such as "a.b", or a document value such as
    // {"$slice": 1}, is not.
    const bool simple = std::all_of(projection->begin(), projection->end(), [](const auto& f) {
      return f.first.find('.') == std::string::npos && !f.second.is_document() &&
             !f.second.is_array();
    });
    BsonDocument s;
    s.append("stage", simple ? "PROJECTION_SIMPLE" : "PROJECTION_DEFAULT");
    s.append("transformBy", *projection);
    s.append("inputStage", std::move(current));
    current = std::move(s);
  }
  if (lim >= 1 && !limit_folded) {
    BsonDocument s;
    s.append("stage", "LIMIT");
    s.append("limitAmount", lim);
    s.append("inputStage", std::move(current));
    current = std::move(s);
  }
  return current;
}

}  // namespace morvalen_core::explain
