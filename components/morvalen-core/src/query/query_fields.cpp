// Field predicates: resolving a dotted path into candidate values with the
// implicit array fan-out, and deciding a predicate over them, either as a
// plain value (equality), a regular expression, or an operator document
// whose operators are dispatched through one table.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "morvalen_core/geo.h"
#include "morvalen_core/query.h"
#include "query_internal.h"

namespace morvalen_core::query {

namespace {

// Decides whether a document's field satisfies a query predicate. A dotted path is first turned
// into a list of candidates, which are pointers into the document or null where the field is
// missing, and the predicate is then tested over that list. Operator documents go through a table
// of handlers sharing one signature, and $not leads back into the same entry point, so predicates
// nest. Results have three states: match, no match, or an error that is passed up without being
// negated. The candidates own nothing, so the document must outlive them.
const BsonValue kNullValue{};

// ---------------------------------------------------------------------------
// Path resolution.

enum class Segment : uint8_t { kName, kIndex, kIndexOverflow };

// An empty segment counts as a name, and so does any segment holding a non-digit, such as "-1" or
// "1a". Leading zeros are accepted, so "01" gives index 1. `index` is meaningful only when the
// result is kIndex; a digit string too large for 64 bits, such as "18446744073709551616", gives
// kIndexOverflow.
Segment classify_segment(std::string_view s, uint64_t& index) {
  if (s.empty()) return Segment::kName;
  for (char c : s) {
    if (c < '0' || c > '9') return Segment::kName;
  }
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), index);
  return ec == std::errc() ? Segment::kIndex : Segment::kIndexOverflow;
}

// Advances every candidate by one path segment, writing to `next`, which must be a different
// vector from `cur` because it is cleared first. For {a: [{b: 1}, {b: 2}, 5]} and the path "a.b",
// the array candidate becomes two candidates, 1 and 2; the 5 adds nothing because it is not a
// document.
void step(const std::vector<Cand>& cur, std::string_view seg, std::vector<Cand>& next) {
  next.clear();
  uint64_t index = 0;
  const Segment kind = classify_segment(seg, index);
  for (const Cand& c : cur) {
    // A missing value stays missing through the rest of the path instead of dropping out, so that
    // a later test for null or $exists still sees it.
    if (!c.value) {
      next.push_back({nullptr, true});
    } else if (const auto* d = c.value->get_if<BsonDocument>()) {
      next.push_back({d->get(seg), true});
    } else if (const auto* arr = c.value->get_if<BsonArray>()) {
      if (kind == Segment::kIndex) {
        // Flag false marks a value reached by position: eq_with_array and cmp_op then compare it
        // whole and do not look inside it. With {a: [[1, 2]]}, "a.0" yields [1, 2], which equals
        // [1, 2] but not 1. An index past the end gives a missing candidate.
        next.push_back({index < arr->size() ? &(*arr)[index] : nullptr, false});
      } else if (kind == Segment::kIndexOverflow) {
        next.push_back({nullptr, false});
      }
      // This runs for numeric segments too, because "0" may also be a field name inside the
      // element documents. An empty array with a name segment therefore adds no candidate at all,
      // not even a missing one.
      for (const BsonValue& el : *arr) {
        if (const auto* ed = el.get_if<BsonDocument>()) next.push_back({ed->get(seg), true});
      }
    } else {
      next.push_back({nullptr, true});
    }
  }
}

// ---------------------------------------------------------------------------
// Operators of this file.

bool is_less(std::partial_ordering o) { return o == std::partial_ordering::less; }
bool is_greater(std::partial_ordering o) { return o == std::partial_ordering::greater; }
// Spelled out as two accepted outcomes rather than as "not less", since an unordered result is
// also not less and must fail.
bool not_less(std::partial_ordering o) {
  return o == std::partial_ordering::greater || o == std::partial_ordering::equivalent;
}
bool not_greater(std::partial_ordering o) {
  return o == std::partial_ordering::less || o == std::partial_ordering::equivalent;
}

// A NaN or null bound of $gte/$lte asks for equality: NaN and null have no
// ordering, but each equals itself.
bool equality_bound(const BsonValue& v) { return v.is_null() || is_nan_bound(v); }

MatchResult op_eq(const OpCall& c) { return eq_with_array(c.cands, c.arg, c.coll, c.expand); }

// Negates the answer for the whole candidate list, not per element: [1, 2] fails $ne 1 because one
// element equals 1. A missing field passes unless the argument is null.
MatchResult op_ne(const OpCall& c) {
  auto r = eq_with_array(c.cands, c.arg, c.coll, c.expand);
  if (!r) return r;
  return !*r;
}

MatchResult op_gt(const OpCall& c) { return cmp_op(c.cands, c.arg, c.coll, is_greater, c.expand); }
MatchResult op_lt(const OpCall& c) { return cmp_op(c.cands, c.arg, c.coll, is_less, c.expand); }

MatchResult op_gte(const OpCall& c) {
  // A null bound handled as equality also matches a missing field, through the null rule in
  // eq_with_array.
  if (equality_bound(c.arg)) return op_eq(c);
  return cmp_op(c.cands, c.arg, c.coll, not_less, c.expand);
}

MatchResult op_lte(const OpCall& c) {
  if (equality_bound(c.arg)) return op_eq(c);
  return cmp_op(c.cands, c.arg, c.coll, not_greater, c.expand);
}

// $in (`negate` false) and $nin (true).
MatchResult membership(const OpCall& c, bool negate) {
  const auto* elements = c.arg.get_if<BsonArray>();
  if (!elements) {
    return std::unexpected(
        Fallback::mongo(kBadValue, negate ? "$nin needs an array" : "$in needs an array"));
  }
  // The whole list is checked before any matching, so $in: [5, {$gt: 1}] is an error even when the
  // field is 5.
  if (auto ok = in_elements_ok(*elements); !ok) return std::unexpected(ok.error());
  for (const BsonValue& el : *elements) {
    auto r = in_candidate_matches(c.cands, el, c.coll, c.expand);
    if (!r) return r;
    // The first matching element settles the result. If none matches, the result is `negate`, so
    // an empty list gives false for $in and true for $nin.
    if (*r) return !negate;
  }
  return negate;
}

MatchResult op_in(const OpCall& c) { return membership(c, false); }
MatchResult op_nin(const OpCall& c) { return membership(c, true); }

// The truthiness of an $exists argument.
bool exists_wanted(const BsonValue& v) {
  switch (v.type()) {
    case BsonType::kBoolean:
      return v.as_bool();
    case BsonType::kNull:
      return false;
    case BsonType::kInt32:
      return v.as_int32() != 0;
    case BsonType::kInt64:
      return v.as_int64() != 0;
    case BsonType::kDouble:
      return v.as_double() != 0.0;  // NaN is true
    case BsonType::kDecimal128: {
      if (is_nan_bound(v)) return true;
      // The decimal is judged through its text. A value too large for a double, such as 1E+400,
      // reads as infinity, which is non-zero and so counts as true.
      const auto d = read_double_text(v.as_decimal().to_string());
      return d && *d != 0.0;
    }
    default:
      return true;
  }
}

// A field holding an explicit null has a non-null candidate pointer and counts as present; only
// missing candidates do not. An empty candidate list means absent.
MatchResult op_exists(const OpCall& c) {
  const bool present =
      std::any_of(c.cands.begin(), c.cands.end(), [](const Cand& k) { return k.value; });
  return present == exists_wanted(c.arg);
}

// Declared early because the operator table takes its address, while its body needs the name list
// that follows the table.
MatchResult op_not(const OpCall& c);

// This and the entries below adapt the shared OpCall to the operators' own parameter lists, so
// that the table can hold a single function type.
MatchResult op_type_entry(const OpCall& c) { return op_type(c.cands, c.arg, c.path, c.expand); }
MatchResult op_size_entry(const OpCall& c) { return op_size(c.cands, c.arg); }
MatchResult op_all_entry(const OpCall& c) { return op_all(c.cands, c.arg, c.path, c.expand); }
MatchResult op_mod_entry(const OpCall& c) { return op_mod(c.cands, c.arg); }

MatchResult op_elem_match_entry(const OpCall& c) {
  if (!c.arg.is_document()) {
    return std::unexpected(Fallback::mongo(kBadValue, "$elemMatch needs an Object"));
  }
  return op_elem_match(c.cands, c.arg, c.path);
}

MatchResult op_regex_entry(const OpCall& c) {
  // The pattern's options live in a sibling field, which is why OpCall carries the whole operator
  // document. The pointer is null when $options is absent.
  return op_regex(c.cands, c.arg, c.ops.get("$options"), c.expand);
}

MatchResult op_bits_entry(const OpCall& c) {
  return op_bits(c.cands, c.arg, c.name, c.path, c.expand);
}

// Operators that only qualify another and pass on their own.
MatchResult op_skip(const OpCall&) { return true; }

// $maxDistance and $minDistance qualify $near/$nearSphere and mean nothing
// on their own.
MatchResult op_distance(const OpCall& c) {
  if (c.ops.contains("$near") || c.ops.contains("$nearSphere")) return true;
  return std::unexpected(Fallback::bare());
}

// Geo predicates are evaluated by the geometry module; $near and
// $nearSphere read their $maxDistance and $minDistance siblings.
MatchResult op_geo(const OpCall& c) {
  if (c.name == "$geoWithin") return geo::op_geo_within(c.cands, c.arg);
  if (c.name == "$geoIntersects") return geo::op_geo_intersects(c.cands, c.arg);
  // Reached for the two remaining names the table routes here, $near and $nearSphere; the last
  // argument tells them apart.
  return geo::op_geo_near(c.cands, c.arg, c.ops.get("$maxDistance"), c.ops.get("$minDistance"),
                          c.name == "$nearSphere");
}

// Names are unique in the table, and find_operator returns the first entry whose name is equal.
struct OpEntry {
  std::string_view name;
  MatchResult (*fn)(const OpCall&);
};

// Every field operator the evaluator knows. A name not found here (and
// "$comment", which is not a field operator) declines with the bare signal.
constexpr std::array kOperators = {
    OpEntry{"$eq", op_eq},
    OpEntry{"$ne", op_ne},
    OpEntry{"$gt", op_gt},
    OpEntry{"$gte", op_gte},
    OpEntry{"$lt", op_lt},
    OpEntry{"$lte", op_lte},
    OpEntry{"$in", op_in},
    OpEntry{"$nin", op_nin},
    OpEntry{"$exists", op_exists},
    OpEntry{"$not", op_not},
    OpEntry{"$type", op_type_entry},
    OpEntry{"$size", op_size_entry},
    OpEntry{"$all", op_all_entry},
    OpEntry{"$mod", op_mod_entry},
    OpEntry{"$elemMatch", op_elem_match_entry},
    OpEntry{"$regex", op_regex_entry},
    OpEntry{"$options", op_skip},  // checked with $regex before any operator runs
    OpEntry{"$bitsAllSet", op_bits_entry},
    OpEntry{"$bitsAnySet", op_bits_entry},
    OpEntry{"$bitsAllClear", op_bits_entry},
    OpEntry{"$bitsAnyClear", op_bits_entry},
    OpEntry{"$geoWithin", op_geo},
    OpEntry{"$geoIntersects", op_geo},
    OpEntry{"$near", op_geo},
    OpEntry{"$nearSphere", op_geo},
    OpEntry{"$maxDistance", op_distance},
    OpEntry{"$minDistance", op_distance},
};

// The names that may stand in a document under $not.
constexpr std::array<std::string_view, 28> kNegatable = {
    "$eq",
    "$ne",
    "$gt",
    "$gte",
    "$lt",
    "$lte",
    "$in",
    "$nin",
    "$exists",
    "$not",
    "$type",
    "$size",
    "$all",
    "$mod",
    "$elemMatch",
    "$regex",
    "$options",
    "$bitsAllSet",
    "$bitsAnySet",
    "$bitsAllClear",
    "$bitsAnyClear",
    "$geoWithin",
    "$geoIntersects",
    "$near",
    "$nearSphere",
    "$maxDistance",
    "$minDistance",
    "$comment",
};

// Accepts a regular expression or a non-empty document of known operators. The document is negated
// as a whole: {$not: {$gt: 1, $lt: 5}} holds when either comparison fails, not only when both do.
// An error inside stays an error.
MatchResult op_not(const OpCall& c) {
  if (c.arg.type() == BsonType::kRegex) {
    auto r = op_regex(c.cands, c.arg, nullptr, c.expand);
    if (!r) return r;
    return !*r;
  }
  const auto* doc = c.arg.get_if<BsonDocument>();
  if (!doc) {
    return std::unexpected(
        Fallback::mongo(kBadValue, "$not argument must be a regex or an object"));
  }
  if (doc->empty()) {
    return std::unexpected(Fallback::mongo(kBadValue, "$not argument must be a non-empty object"));
  }
  // Once all names pass, each starts with "$", so field_matches_descend is certain to treat the
  // document as operators and not as a value to compare. "$comment" passes this check but has no
  // table entry, so evaluating it declines.
  for (const auto& [name, value] : *doc) {
    if (std::find(kNegatable.begin(), kNegatable.end(), name) == kNegatable.end()) {
      return std::unexpected(Fallback::mongo(kBadValue, "unknown operator: " + name));
    }
  }
  auto r = field_matches_descend(c.cands, c.arg, c.coll, c.path, c.expand);
  if (!r) return r;
  return !*r;
}

const OpEntry* find_operator(std::string_view name) {
  for (const OpEntry& e : kOperators) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// An empty string passes, and repeated letters are accepted.
bool options_letters_ok(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return ch == 'i' || ch == 'm' || ch == 's' || ch == 'u' || ch == 'x';
  });
}

// An error for a regular expression where the operator cannot take one;
// none when the operator can.
std::optional<Fallback> regex_argument_error(std::string_view name, std::string_view path) {
  if (name == "$gt" || name == "$gte" || name == "$lt" || name == "$lte") {
    return Fallback::mongo(kBadValue,
                           "Can't have RegEx as arg to non-equality predicate over field '" +
                               std::string(path) + "'.");
  }
  if (name == "$ne") return Fallback::mongo(kBadValue, "Can't have regex as arg to $ne.");
  if (name == "$elemMatch") return Fallback::mongo(kBadValue, "$elemMatch needs an Object");
  return std::nullopt;
}

// The operators are joined by AND and run in document order, stopping at the first false or error.
// Each one searches the candidates afresh, so different array elements may satisfy different
// operators: with expansion, [3, 12] passes {$gt: 10, $lt: 5} through 12 for the first and 3 for
// the second.
MatchResult eval_operator_document(Cands cands, const BsonDocument& ops,
                                   const collation::Collation* coll, std::string_view path,
                                   bool expand) {
  // Checked ahead of the loop so that the outcome does not depend on whether $options stands
  // before or after $regex.
  if (const BsonValue* options = ops.get("$options")) {
    if (!ops.contains("$regex") || !options->is_string() ||
        !options_letters_ok(options->as_string())) {
      return std::unexpected(Fallback::bare());
    }
  }
  for (const auto& [name, arg] : ops) {
    if (arg.type() == BsonType::kRegex) {
      // Must come before the handler is called, because the comparison handlers would otherwise
      // take the pattern as an ordinary bound.
      if (auto err = regex_argument_error(name, path)) return std::unexpected(std::move(*err));
    }
    const OpEntry* entry = find_operator(name);
    if (!entry) return std::unexpected(Fallback::bare());
    // OpCall refers to `arg` and `ops` without copying them, so a handler must not keep it beyond
    // the call.
    auto r = entry->fn(OpCall{cands, name, arg, ops, coll, path, expand});
    if (!r || !*r) return r;
  }
  return true;
}

}  // namespace

// A document mixing "$gt" with a plain name is not an operator document, nor is an empty one;
// field_matches_descend compares both as plain values.
bool is_operator_document(const BsonValue& v) {
  const auto* doc = v.get_if<BsonDocument>();
  if (!doc || doc->empty()) return false;
  return std::all_of(doc->begin(), doc->end(),
                     [](const auto& f) { return !f.first.empty() && f.first[0] == '$'; });
}

std::optional<double> read_double_text(std::string_view text) {
  double d = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // Out-of-range texts read as the infinity or zero they round to.
  if (ec == std::errc::result_out_of_range && ptr == text.data() + text.size()) {
    // from_chars leaves `d` unchanged when out of range, so strtod supplies the rounded value. It
    // needs a terminated string, which a view does not promise, hence the copy.
    return std::strtod(std::string(text).c_str(), nullptr);
  }
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return d;
}

// The first segment is looked up directly because the root is a document, not a value. A path
// without a dot therefore always gives exactly one candidate, possibly missing, while deeper paths
// may give none or several.
std::vector<Cand> resolve_candidates(const BsonDocument& doc, std::string_view path) {
  const size_t dot = path.find('.');
  std::vector<Cand> cur{{doc.get(path.substr(0, dot)), true}};
  if (dot == std::string_view::npos) return cur;
  std::vector<Cand> next;
  std::string_view rest = path.substr(dot + 1);
  while (true) {
    const size_t d = rest.find('.');
    step(cur, rest.substr(0, d), next);
    cur.swap(next);
    // With no candidates left, further segments could not add any, so the walk ends early.
    if (d == std::string_view::npos || cur.empty()) break;
    rest = rest.substr(d + 1);
  }
  return cur;
}

// The shared entry for plain values, patterns and operator documents, also used by op_not for its
// argument. A pattern met here has no $options sibling, hence the null.
MatchResult field_matches_descend(Cands cands, const BsonValue& predicate,
                                  const collation::Collation* coll, std::string_view path,
                                  bool expand) {
  if (predicate.type() == BsonType::kRegex) return op_regex(cands, predicate, nullptr, expand);
  if (is_operator_document(predicate)) {
    return eval_operator_document(cands, predicate.as_document(), coll, path, expand);
  }
  return eq_with_array(cands, predicate, coll, expand);
}

MatchResult eq_with_array(Cands cands, const BsonValue& value, const collation::Collation* coll,
                          bool expand) {
  // A null predicate matches a missing field. This needs at least one missing candidate; an empty
  // list does not match null here.
  if (value.is_null() &&
      std::any_of(cands.begin(), cands.end(), [](const Cand& c) { return !c.value; })) {
    return true;
  }
  for (const Cand& c : cands) {
    if (!c.value) continue;
    auto r = eq_scalar(*c.value, value, coll);
    // The whole value is tried before its elements, so the array [1, 2] matches both [1, 2] and 2.
    // Expansion goes one level deep: [[1]] does not match 1.
    if (!r || *r) return r;
    if (expand && c.flag) {
      if (const auto* arr = c.value->get_if<BsonArray>()) {
        for (const BsonValue& el : *arr) {
          auto e = eq_scalar(el, value, coll);
          if (!e || *e) return e;
        }
      }
    }
  }
  return false;
}

// Succeeds when some candidate, or some element of an expandable array, passes `test` against the
// bound. `test` is never given an unordered result.
MatchResult cmp_op(Cands cands, const BsonValue& bound, const collation::Collation* coll,
                   OrderingTest test, bool expand) {
  auto passes = [&](const BsonValue& v) -> MatchResult {
    auto o = compare_values(v, bound, coll);
    if (!o) return std::unexpected(std::move(o.error()));
    return *o != std::partial_ordering::unordered && test(*o);
  };
  for (const Cand& c : cands) {
    // Unlike in eq_with_array, a missing field is not skipped but compared as null.
    auto r = passes(c.value ? *c.value : kNullValue);
    if (!r || *r) return r;
    if (expand && c.value && c.flag) {
      if (const auto* arr = c.value->get_if<BsonArray>()) {
        for (const BsonValue& el : *arr) {
          auto e = passes(el);
          if (!e || *e) return e;
        }
      }
    }
  }
  return false;
}

// Looks at the top-level names of each element document and rejects even one that starts with "$",
// which is stricter than is_operator_document, where all names must.
fallback::Result<void> in_elements_ok(const BsonArray& elements) {
  for (const BsonValue& el : elements) {
    const auto* doc = el.get_if<BsonDocument>();
    if (!doc) continue;
    for (const auto& [name, value] : *doc) {
      if (!name.empty() && name[0] == '$') {
        return std::unexpected(Fallback::mongo(kBadValue, "cannot nest $ under $in"));
      }
    }
  }
  return {};
}

// A pattern inside the list is matched as a pattern; anything else, documents included, is tested
// by equality.
MatchResult in_candidate_matches(Cands cands, const BsonValue& element,
                                 const collation::Collation* coll, bool expand) {
  if (element.type() == BsonType::kRegex) return op_regex(cands, element, nullptr, expand);
  return eq_with_array(cands, element, coll, expand);
}

}  // namespace morvalen_core::query
