// Filter evaluation entry points: a whole filter against a decoded document
// or against raw bytes read in place, one top-level clause, and the search
// for an unknown operator that words the error after a fall-back.
#include "morvalen_core/query.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "morvalen_core/expressions.h"
#include "morvalen_core/query_schema.h"
#include "morvalen_core/regexutil.h"
#include "query_internal.h"

namespace morvalen_core::query {

namespace {

// Top-level clauses: the logical operators and the keys evaluated whole.
enum class ClauseKind : uint8_t {
  kAnd,
  kOr,
  kNor,
  kExpr,
  kJsonSchema,
  kComment,
  kOtherDollar,
  kField
};

ClauseKind clause_kind(std::string_view key) {
  if (key.empty() || key[0] != '$') return ClauseKind::kField;
  if (key == "$and") return ClauseKind::kAnd;
  if (key == "$or") return ClauseKind::kOr;
  if (key == "$nor") return ClauseKind::kNor;
  if (key == "$expr") return ClauseKind::kExpr;
  if (key == "$jsonSchema") return ClauseKind::kJsonSchema;
  if (key == "$comment") return ClauseKind::kComment;
  return ClauseKind::kOtherDollar;
}

Fallback entries_must_be_objects(std::string_view key) {
  return Fallback::mongo(kBadValue, std::string(key) + " argument's entries must be objects");
}

// Runs $and/$or/$nor over the array's elements, each checked only when
// reached and evaluated by `eval_element(document)`; stops as soon as the
// answer is known.
template <typename EvalElement>
MatchResult logical(ClauseKind kind, std::string_view key, const BsonArray& elements,
                    EvalElement eval_element) {
  for (const BsonValue& el : elements) {
    const auto* doc = el.get_if<BsonDocument>();
    if (!doc) return std::unexpected(entries_must_be_objects(key));
    auto r = eval_element(*doc);
    if (!r) return r;
    if (kind == ClauseKind::kAnd && !*r) return false;
    if (kind == ClauseKind::kOr && *r) return true;
    if (kind == ClauseKind::kNor && *r) return false;
  }
  return kind != ClauseKind::kOr;
}

MatchResult expr_clause(const BsonDocument& doc, const BsonValue& expr,
                        const BsonDocument& variables) {
  auto value = expressions::eval(expr, expressions::EvalContext{doc, variables});
  if (!value) return std::unexpected(std::move(value.error()));
  return expressions::truthy(*value);
}

// $jsonSchema is validated by the schema module.
MatchResult json_schema_clause(const BsonDocument& doc, const BsonValue& schema) {
  return validate_json_schema(doc, schema);
}

// ---------------------------------------------------------------------------
// Path resolution on raw bytes: the same candidates as resolve_candidates
// builds on a decoded document, with the found values decoded on their own.

struct RawCand {
  std::optional<RawElement> element;
  bool mark = true;
};

// Any scan or decode failure, and an index segment beyond 64 bits, makes
// the raw reading decline.
struct RawDecline {};

template <typename T>
using RawResult = std::expected<T, RawDecline>;

RawResult<std::optional<RawElement>> raw_find(const RawDocument& doc, std::string_view name) {
  auto found = doc.find(name);
  if (!found) return std::unexpected(RawDecline{});
  return *found;
}

RawResult<void> raw_step(const std::vector<RawCand>& cur, std::string_view seg,
                         std::vector<RawCand>& next) {
  next.clear();
  bool numeric = !seg.empty() &&
                 std::all_of(seg.begin(), seg.end(), [](char c) { return c >= '0' && c <= '9'; });
  uint64_t index = 0;
  if (numeric) {
    const auto [ptr, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), index);
    if (ec != std::errc()) {
      // Only an array reads the segment as an index.
      for (const RawCand& c : cur) {
        if (c.element && c.element->type == BsonType::kArray) return std::unexpected(RawDecline{});
      }
      numeric = false;
    }
  }
  for (const RawCand& c : cur) {
    if (!c.element) {
      next.push_back({std::nullopt, true});
      continue;
    }
    if (c.element->type == BsonType::kDocument) {
      auto f = raw_find(c.element->as_document(), seg);
      if (!f) return std::unexpected(f.error());
      next.push_back({*f, true});
      continue;
    }
    if (c.element->type != BsonType::kArray) {
      next.push_back({std::nullopt, true});
      continue;
    }
    const RawDocument arr = c.element->as_document();
    if (numeric) {
      std::optional<RawElement> at;
      auto it = arr.iter();
      RawElement e;
      for (uint64_t i = 0; it.next(e); ++i) {
        if (i == index) {
          at = e;
          break;
        }
      }
      if (it.error()) return std::unexpected(RawDecline{});
      next.push_back({at, false});
    }
    auto it = arr.iter();
    RawElement e;
    while (it.next(e)) {
      if (e.type != BsonType::kDocument) continue;
      auto f = raw_find(e.as_document(), seg);
      if (!f) return std::unexpected(f.error());
      next.push_back({*f, true});
    }
    if (it.error()) return std::unexpected(RawDecline{});
  }
  return {};
}

// The decoded values of the candidates; `cands` points into `values`.
struct RawCandidates {
  std::vector<BsonValue> values;
  std::vector<Cand> cands;
};

RawResult<void> resolve_raw(const RawDocument& doc, std::string_view path, RawCandidates& out) {
  const size_t dot = path.find('.');
  auto first = raw_find(doc, path.substr(0, dot));
  if (!first) return std::unexpected(first.error());
  std::vector<RawCand> cur{{*first, true}};
  if (dot != std::string_view::npos) {
    std::vector<RawCand> next;
    std::string_view rest = path.substr(dot + 1);
    while (true) {
      const size_t d = rest.find('.');
      if (auto r = raw_step(cur, rest.substr(0, d), next); !r) return r;
      cur.swap(next);
      if (d == std::string_view::npos || cur.empty()) break;
      rest = rest.substr(d + 1);
    }
  }
  out.values.clear();
  out.values.reserve(cur.size());
  for (const RawCand& c : cur) {
    if (!c.element) continue;
    auto v = c.element->to_value();
    if (!v) return std::unexpected(RawDecline{});
    out.values.push_back(std::move(*v));
  }
  out.cands.clear();
  size_t next_value = 0;
  for (const RawCand& c : cur) {
    out.cands.push_back({c.element ? &out.values[next_value++] : nullptr, c.mark});
  }
  return {};
}

// A lone $regex given as a text or a regular expression, the pattern a
// regex clause compiles; none for any other predicate.
const BsonValue* lone_regex(const BsonValue& predicate) {
  if (predicate.type() == BsonType::kRegex) return &predicate;
  const auto* ops = predicate.get_if<BsonDocument>();
  if (ops == nullptr || ops->size() != 1) return nullptr;
  const auto& [name, arg] = *ops->begin();
  if (name != "$regex" || !arg.is_string()) return nullptr;
  return &arg;
}

// A lone regular expression against a stored string, matched on the bytes
// in place: what op_regex answers for one string candidate, without
// decoding it. A string that does not decode declines as decoding would.
MatchResult raw_regex_on_string(const RawElement& element, const BsonValue& pattern) {
  const std::string_view text = element.as_string();
  if (!is_valid_utf8(text)) return std::unexpected(Fallback::bare());
  const auto compiled = regexutil::compile_shared(pattern, nullptr);
  if (!compiled) return std::unexpected(Fallback::bare());
  return compiled->is_match(text);
}

MatchResult raw_field_clause(const RawDocument& doc, std::string_view path,
                             const BsonValue& predicate, const collation::Collation* coll) {
  if (path.find('.') == std::string_view::npos) {
    // A top-level name has exactly one candidate, present or not: it is
    // built in place rather than through the path walk's lists, which is
    // most of the cost of matching a scan's documents.
    auto element = raw_find(doc, path);
    if (!element) return std::unexpected(Fallback::bare());
    if (!*element) {
      const Cand missing{nullptr, true};
      return field_matches_descend(Cands(&missing, 1), predicate, coll, path, true);
    }
    if ((*element)->type == BsonType::kString) {
      if (const BsonValue* pattern = lone_regex(predicate)) {
        return raw_regex_on_string(**element, *pattern);
      }
    }
    auto value = (*element)->to_value();
    if (!value) return std::unexpected(Fallback::bare());
    // Equality with a plain value: one present candidate that is not an
    // array has nothing to descend into.
    if (!value->is_array() && predicate.type() != BsonType::kRegex &&
        !is_operator_document(predicate)) {
      return eq_scalar(*value, predicate, coll);
    }
    const Cand present{&*value, true};
    return field_matches_descend(Cands(&present, 1), predicate, coll, path, true);
  }
  RawCandidates found;
  if (!resolve_raw(doc, path, found)) return std::unexpected(Fallback::bare());
  return field_matches_descend(found.cands, predicate, coll, path, true);
}

MatchResult matches_raw_doc(const RawDocument& raw, const BsonDocument& filter,
                            const BsonDocument& variables, const collation::Collation* coll);

MatchResult raw_clause(const RawDocument& raw, std::string_view key, const BsonValue& value,
                       const BsonDocument& variables, const collation::Collation* coll) {
  const ClauseKind kind = clause_kind(key);
  switch (kind) {
    case ClauseKind::kAnd:
    case ClauseKind::kOr:
    case ClauseKind::kNor: {
      const auto* elements = value.get_if<BsonArray>();
      if (!elements) {
        return std::unexpected(
            Fallback::mongo(kBadValue, std::string(key) + " argument must be an array"));
      }
      if (elements->empty()) {
        return std::unexpected(
            Fallback::mongo(kBadValue, std::string(key) + " argument must be a non-empty array"));
      }
      return logical(kind, key, *elements, [&](const BsonDocument& element) {
        return matches_raw_doc(raw, element, variables, coll);
      });
    }
    case ClauseKind::kExpr:
    case ClauseKind::kJsonSchema: {
      auto doc = raw.decode();
      if (!doc) return std::unexpected(Fallback::bare());
      return match_clause(*doc, key, value, variables, coll);
    }
    case ClauseKind::kComment:
      return true;
    case ClauseKind::kOtherDollar:
      return std::unexpected(Fallback::bare());
    case ClauseKind::kField:
      break;
  }
  return raw_field_clause(raw, key, value, coll);
}

MatchResult matches_raw_doc(const RawDocument& raw, const BsonDocument& filter,
                            const BsonDocument& variables, const collation::Collation* coll) {
  for (const auto& [key, value] : filter) {
    auto r = raw_clause(raw, key, value, variables, coll);
    if (!r || !*r) return r;
  }
  return true;
}

// The field operators that first_unknown_operator accepts.
constexpr std::array<std::string_view, 32> kKnownOperators = {
    "$eq",           "$ne",          "$gt",
    "$gte",          "$lt",          "$lte",
    "$in",           "$nin",         "$exists",
    "$not",          "$type",        "$size",
    "$all",          "$elemMatch",   "$mod",
    "$bitsAllSet",   "$bitsAnySet",  "$bitsAllClear",
    "$bitsAnyClear", "$geoWithin",   "$geoIntersects",
    "$near",         "$nearSphere",  "$regex",
    "$options",      "$geometry",    "$center",
    "$centerSphere", "$box",         "$polygon",
    "$minDistance",  "$maxDistance",
};

}  // namespace

MatchResult matches(const BsonDocument& doc, const BsonDocument& filter,
                    const BsonDocument& variables, const collation::Collation* coll) {
  for (const auto& [key, value] : filter) {
    auto r = match_clause(doc, key, value, variables, coll);
    if (!r || !*r) return r;
  }
  return true;
}

MatchResult match_clause(const BsonDocument& doc, std::string_view key, const BsonValue& value,
                         const BsonDocument& variables, const collation::Collation* coll) {
  const ClauseKind kind = clause_kind(key);
  switch (kind) {
    case ClauseKind::kAnd:
    case ClauseKind::kOr:
    case ClauseKind::kNor: {
      const auto* elements = value.get_if<BsonArray>();
      if (!elements) return std::unexpected(Fallback::bare());
      return logical(kind, key, *elements, [&](const BsonDocument& element) {
        return matches(doc, element, variables, coll);
      });
    }
    case ClauseKind::kExpr:
      return expr_clause(doc, value, variables);
    case ClauseKind::kJsonSchema:
      return json_schema_clause(doc, value);
    case ClauseKind::kComment:
      return true;
    case ClauseKind::kOtherDollar:
      return std::unexpected(Fallback::bare());
    case ClauseKind::kField:
      break;
  }
  const std::vector<Cand> cands = resolve_candidates(doc, key);
  return field_matches_descend(cands, value, coll, key, true);
}

MatchResult matches_raw(std::string_view raw_document, const BsonDocument& filter,
                        const BsonDocument& variables, const collation::Collation* coll) {
  auto raw = RawDocument::from(raw_document);
  if (!raw) return std::unexpected(Fallback::bare());
  return matches_raw_doc(*raw, filter, variables, coll);
}

namespace {

// Integers up to 2^53 in magnitude convert to a double exactly, so an
// equality between one and a double is the doubles' equality.
constexpr int64_t kExactInDouble = int64_t{1} << 53;

bool exact_in_double(int64_t v) { return v >= -kExactInDouble && v <= kExactInDouble; }

bool is_pattern(RawFilter::Kind kind) {
  return kind == RawFilter::Kind::kRegex || kind == RawFilter::Kind::kContains ||
         kind == RawFilter::Kind::kStartsWith;
}

// Characters that stand for themselves in a pattern, whichever engine
// compiles it.
bool plain_pattern_char(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == ' ' || c == ',' || c == ':' || c == '@' || c == '/' || c == '=';
}

// A pattern without options that is a plain literal, or "^" and one,
// matches as a substring or a prefix of the text: no engine is needed.
void read_literal_pattern(const BsonValue& pattern, RawFilter::Clause& c) {
  std::string_view text;
  if (const auto* s = pattern.get_if<std::string>()) {
    text = *s;
  } else if (const auto* r = pattern.get_if<BsonRegex>(); r != nullptr && r->options.empty()) {
    text = r->pattern;
  } else {
    return;
  }
  const bool anchored = text.starts_with('^');
  if (anchored) text.remove_prefix(1);
  if (!std::all_of(text.begin(), text.end(), plain_pattern_char)) return;
  c.kind = anchored ? RawFilter::Kind::kStartsWith : RawFilter::Kind::kContains;
  c.literal = std::string(text);
}

// is_valid_utf8 with plain ASCII, what most stored strings are, settled
// in line a word at a time.
bool valid_utf8(std::string_view text) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, sizeof w);
    if ((w & kHighBits) != 0) return is_valid_utf8(text);
  }
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0x80) != 0) return is_valid_utf8(text);
  }
  return true;
}

// A stored integer's answer to an $in of numbers: equal to one of its
// integers, or to one of its doubles as kEqDouble compares them.
std::optional<bool> in_answer_whole(const RawFilter::Clause& c, int64_t v) {
  if (std::binary_search(c.in_wholes.begin(), c.in_wholes.end(), v)) return true;
  if (c.in_reals.empty()) return false;
  if (!exact_in_double(v)) return std::nullopt;
  return std::binary_search(c.in_reals.begin(), c.in_reals.end(), static_cast<double>(v));
}

// A stored double's answer to an $in of numbers: equal to one of its
// doubles (-0.0 and 0.0 alike), or to one of its integers as kEqInt
// compares them, which leaves integers a double cannot hold to the general
// matcher. The values hold no NaN, which only a NaN would equal.
std::optional<bool> in_answer_real(const RawFilter::Clause& c, double v) {
  if (std::isnan(v)) return false;
  if (std::binary_search(c.in_reals.begin(), c.in_reals.end(), v)) return true;
  if (c.in_wholes.empty()) return false;
  if (!c.in_wholes_exact) return std::nullopt;
  // Every integer lies within the doubles' exact range: only a whole v
  // within it can equal one.
  const auto limit = static_cast<double>(kExactInDouble);
  if (v < -limit || v > limit || v != std::trunc(v)) return false;
  return std::binary_search(c.in_wholes.begin(), c.in_wholes.end(), static_cast<int64_t>(v));
}

// The element's answer to a prepared clause when the bytes settle it; none
// when the general matcher must decide (it also words any error).
std::optional<bool> fast_clause_answer(const RawFilter::Clause& c, const RawElement& e) {
  using Kind = RawFilter::Kind;
  switch (e.type) {
    case BsonType::kInt32:
    case BsonType::kInt64: {
      if (c.kind == Kind::kEqString) return false;
      const int64_t v = e.type == BsonType::kInt32 ? e.as_int32() : e.as_int64();
      if (c.kind == Kind::kIn) return in_answer_whole(c, v);
      if (c.kind == Kind::kEqInt) return v == c.int_value;
      if (c.kind == Kind::kEqDouble) {
        if (!exact_in_double(v)) return std::nullopt;
        return static_cast<double>(v) == c.double_value;
      }
      return std::nullopt;
    }
    case BsonType::kDouble: {
      if (c.kind == Kind::kEqString) return false;
      const double v = e.as_double();
      if (c.kind == Kind::kIn) return in_answer_real(c, v);
      if (c.kind == Kind::kEqDouble) {
        // A NaN query value matches a NaN, as NaNs are equal in queries.
        if (std::isnan(c.double_value)) return std::isnan(v);
        return v == c.double_value;
      }
      if (c.kind == Kind::kEqInt) {
        if (!exact_in_double(c.int_value)) return std::nullopt;
        return v == static_cast<double>(c.int_value);
      }
      return std::nullopt;
    }
    case BsonType::kString: {
      const std::string_view text = e.as_string();
      // Decoding refuses a string that is not UTF-8, so only a valid one
      // is settled here.
      if (c.kind == Kind::kContains || c.kind == Kind::kStartsWith) {
        if (!valid_utf8(text)) return std::nullopt;
        return c.kind == Kind::kStartsWith ? text.starts_with(c.literal)
                                           : text.find(c.literal) != std::string_view::npos;
      }
      if (c.kind == Kind::kRegex) {
        if (!valid_utf8(text)) return std::nullopt;
        auto hit = c.regex->is_match(text);
        if (!hit) return std::nullopt;
        return *hit;
      }
      if (c.kind == Kind::kEqString && text == c.value->as_string()) return true;
      if (!valid_utf8(text)) return std::nullopt;
      return false;
    }
    case BsonType::kDecimal128:
      if (c.kind == Kind::kEqString) return false;
      return std::nullopt;
    case BsonType::kBoolean:
      if (is_pattern(c.kind) || static_cast<uint8_t>(e.value[0]) > 1) return std::nullopt;
      return false;
    case BsonType::kNull:
    case BsonType::kObjectId:
    case BsonType::kDateTime:
    case BsonType::kTimestamp:
    case BsonType::kMinKey:
    case BsonType::kMaxKey:
      if (is_pattern(c.kind)) return std::nullopt;
      return false;
    default:
      return std::nullopt;
  }
}

// Whether a stored number passes one bound of its own kind; a NaN passes
// none, as it compares false with everything.
template <typename T>
bool passes(RawFilter::RangeBound::Op op, T stored, T bound) {
  using Op = RawFilter::RangeBound::Op;
  switch (op) {
    case Op::kGt:
      return stored > bound;
    case Op::kGte:
      return stored >= bound;
    case Op::kLt:
      return stored < bound;
    case Op::kLte:
      return stored <= bound;
  }
  return false;
}

// The same for an ordering; an unordered pair passes no bound, as it
// compares false with 0 both ways.
bool passes(RawFilter::RangeBound::Op op, std::partial_ordering order) {
  using Op = RawFilter::RangeBound::Op;
  switch (op) {
    case Op::kGt:
      return order > 0;
    case Op::kGte:
      return order >= 0;
    case Op::kLt:
      return order < 0;
    case Op::kLte:
      return order <= 0;
  }
  return false;
}

// An integer beyond 2^53 against a double, or the reverse, takes the
// general comparison, which reads the double as its shortest decimal
// digits; none when it cannot decide.
[[gnu::noinline]] std::optional<std::partial_ordering> wide_order(const RawElement& e,
                                                                  int64_t whole, double real,
                                                                  const BsonValue& bound) {
  const BsonValue stored = e.type == BsonType::kInt32   ? BsonValue(static_cast<int32_t>(whole))
                           : e.type == BsonType::kInt64 ? BsonValue(whole)
                                                        : BsonValue(real);
  auto compared = compare_values(stored, bound, nullptr);
  if (!compared) return std::nullopt;
  return *compared;
}

// A range clause's answer for an element outside the number bracket: it
// fails every bound, as its comparison is unordered. None for arrays,
// documents, Decimal128 and bytes whose decoding could fail.
[[gnu::noinline]] std::optional<bool> range_other_kind(const RawElement& e) {
  switch (e.type) {
    case BsonType::kString:
      if (!valid_utf8(e.as_string())) return std::nullopt;
      return false;
    case BsonType::kBoolean:
      if (static_cast<uint8_t>(e.value[0]) > 1) return std::nullopt;
      return false;
    case BsonType::kNull:
    case BsonType::kObjectId:
    case BsonType::kDateTime:
    case BsonType::kTimestamp:
    case BsonType::kMinKey:
    case BsonType::kMaxKey:
      return false;
    default:
      return std::nullopt;
  }
}

// A range clause's answer for a present element when the bytes settle it:
// numbers by value, in the general comparison's order.
std::optional<bool> range_clause_answer(const RawFilter::Clause& c, const RawElement& e) {
  bool integral = true;
  int64_t whole = 0;
  double real = 0;
  if (e.type == BsonType::kInt32) {
    whole = e.as_int32();
  } else if (e.type == BsonType::kInt64) {
    whole = e.as_int64();
  } else if (e.type == BsonType::kDouble) {
    integral = false;
    real = e.as_double();
  } else {
    return range_other_kind(e);
  }
  for (const RawFilter::RangeBound& b : c.bounds) {
    bool pass = false;
    if (integral && b.integral) {
      pass = passes(b.op, whole, b.whole);
    } else if (!integral && !b.integral) {
      pass = passes(b.op, real, b.real);
    } else if (integral ? exact_in_double(whole) : exact_in_double(b.whole)) {
      // The integer converts exactly, so the doubles' order is the
      // numbers' order.
      pass = integral ? passes(b.op, static_cast<double>(whole), b.real)
                      : passes(b.op, real, static_cast<double>(b.whole));
    } else {
      auto wide = wide_order(e, whole, real, *b.value);
      if (!wide) return std::nullopt;
      pass = passes(b.op, *wide);
    }
    if (!pass) return false;
  }
  return true;
}

// The bounds of a predicate made only of $gt, $gte, $lt and $lte with
// int32, int64 or non-NaN double operands; none for any other predicate. A
// NaN bound turns $gte and $lte into equality, and a decimal's NaN hides in
// its text: both stay with the general matcher.
std::optional<std::vector<RawFilter::RangeBound>> range_bounds(const BsonValue& predicate) {
  using Op = RawFilter::RangeBound::Op;
  const auto* ops = predicate.get_if<BsonDocument>();
  if (ops == nullptr || ops->empty()) return std::nullopt;
  std::vector<RawFilter::RangeBound> out;
  out.reserve(ops->size());
  for (const auto& [name, operand] : *ops) {
    RawFilter::RangeBound b;
    if (name == "$gt") {
      b.op = Op::kGt;
    } else if (name == "$gte") {
      b.op = Op::kGte;
    } else if (name == "$lt") {
      b.op = Op::kLt;
    } else if (name == "$lte") {
      b.op = Op::kLte;
    } else {
      return std::nullopt;
    }
    switch (operand.type()) {
      case BsonType::kInt32:
        b.integral = true;
        b.whole = operand.as_int32();
        break;
      case BsonType::kInt64:
        b.integral = true;
        b.whole = operand.as_int64();
        break;
      case BsonType::kDouble:
        if (std::isnan(operand.as_double())) return std::nullopt;
        b.real = operand.as_double();
        break;
      default:
        return std::nullopt;
    }
    b.value = &operand;
    out.push_back(b);
  }
  return out;
}

// Fills the kIn lists when `predicate` is {$in: [...]} alone and its values
// are all int32, int64 or non-NaN doubles; false otherwise (the general
// matcher then reads every other shape, and words the errors).
bool read_numeric_in(const BsonValue& predicate, RawFilter::Clause& c) {
  const auto* ops = predicate.get_if<BsonDocument>();
  if (ops == nullptr || ops->size() != 1 || ops->begin()->first != "$in") return false;
  const auto* values = ops->begin()->second.get_if<BsonArray>();
  if (values == nullptr) return false;
  for (const BsonValue& v : *values) {
    switch (v.type()) {
      case BsonType::kInt32:
        c.in_wholes.push_back(v.as_int32());
        break;
      case BsonType::kInt64:
        c.in_wholes.push_back(v.as_int64());
        break;
      case BsonType::kDouble:
        if (std::isnan(v.as_double())) return false;
        c.in_reals.push_back(v.as_double());
        break;
      default:
        return false;
    }
  }
  std::sort(c.in_wholes.begin(), c.in_wholes.end());
  std::sort(c.in_reals.begin(), c.in_reals.end());
  c.in_wholes_exact = std::all_of(c.in_wholes.begin(), c.in_wholes.end(), exact_in_double);
  return true;
}

RawFilter::Clause prepare_clause(std::string_view key, const BsonValue& value,
                                 const collation::Collation* coll) {
  RawFilter::Clause c;
  c.key = key;
  c.value = &value;
  if (clause_kind(key) != ClauseKind::kField || key.empty() ||
      key.find('.') != std::string_view::npos) {
    return c;
  }
  switch (value.type()) {
    case BsonType::kInt32:
      c.kind = RawFilter::Kind::kEqInt;
      c.int_value = value.as_int32();
      return c;
    case BsonType::kInt64:
      c.kind = RawFilter::Kind::kEqInt;
      c.int_value = value.as_int64();
      return c;
    case BsonType::kDouble:
      c.kind = RawFilter::Kind::kEqDouble;
      c.double_value = value.as_double();
      return c;
    case BsonType::kString:
      if (coll == nullptr && is_valid_utf8(value.as_string())) c.kind = RawFilter::Kind::kEqString;
      return c;
    default:
      break;
  }
  if (auto bounds = range_bounds(value)) {
    c.kind = RawFilter::Kind::kRange;
    c.bounds = std::move(*bounds);
    return c;
  }
  if (read_numeric_in(value, c)) {
    c.kind = RawFilter::Kind::kIn;
    return c;
  }
  c.in_wholes.clear();
  c.in_reals.clear();
  if (const BsonValue* pattern = lone_regex(value)) {
    // A pattern that does not compile is left to the general matcher,
    // which refuses it for each document as before.
    if (auto compiled = regexutil::compile_shared(*pattern, nullptr)) {
      c.kind = RawFilter::Kind::kRegex;
      c.regex = std::move(compiled);
      read_literal_pattern(*pattern, c);
    }
  }
  return c;
}

}  // namespace

RawFilter::RawFilter(const BsonDocument& filter, const BsonDocument& variables,
                     const collation::Collation* coll)
    : variables_(&variables), coll_(coll) {
  clauses_.reserve(filter.size());
  for (const auto& [key, value] : filter) clauses_.push_back(prepare_clause(key, value, coll));
}

namespace {

// A prepared clause's answer from the bytes in place; none when the
// general matcher must decide (it also words any error).
std::optional<bool> settle_clause(const RawFilter::Clause& c, const RawDocument& raw) {
  if (c.kind == RawFilter::Kind::kGeneral) return std::nullopt;
  auto found = raw.find(c.key);
  if (!found) return std::nullopt;
  // An absent field equals no number or string and reads as null, which
  // orders against no number; a regular expression on one is left to the
  // general matcher.
  if (!*found) {
    if (is_pattern(c.kind)) return std::nullopt;
    return false;
  }
  if (c.kind == RawFilter::Kind::kRange) return range_clause_answer(c, **found);
  return fast_clause_answer(c, **found);
}

}  // namespace

MatchResult RawFilter::matches(const RawDocument& raw) const {
  for (const Clause& c : clauses_) {
    if (const std::optional<bool> settled = settle_clause(c, raw)) {
      if (!*settled) return false;
      continue;
    }
    auto r = raw_clause(raw, c.key, *c.value, *variables_, coll_);
    if (!r || !*r) return r;
  }
  return true;
}

std::optional<bool> RawFilter::matches_in_place(const RawDocument& raw) const {
  for (const Clause& c : clauses_) {
    const std::optional<bool> settled = settle_clause(c, raw);
    if (!settled || !*settled) return settled;
  }
  return true;
}

namespace {

bool thread_safe_value(const BsonValue& v) {
  if (const auto* doc = v.get_if<BsonDocument>()) return is_thread_safe_filter(*doc);
  if (const auto* arr = v.get_if<BsonArray>()) {
    return std::all_of(arr->begin(), arr->end(), thread_safe_value);
  }
  return true;
}

}  // namespace

bool is_thread_safe_filter(const BsonDocument& filter) {
  for (const auto& [key, value] : filter) {
    if (key == "$expr" || key == "$where" || key == "$jsonSchema" || key == "$text" ||
        key == "$function")
      return false;
    if (!thread_safe_value(value)) return false;
  }
  return true;
}

std::optional<std::string> first_unknown_operator(const BsonDocument& filter) {
  for (const auto& [key, value] : filter) {
    const ClauseKind kind = clause_kind(key);
    if (kind == ClauseKind::kAnd || kind == ClauseKind::kOr || kind == ClauseKind::kNor) {
      const auto* elements = value.get_if<BsonArray>();
      if (!elements) continue;
      for (const BsonValue& el : *elements) {
        const auto* doc = el.get_if<BsonDocument>();
        if (!doc) continue;
        if (auto name = first_unknown_operator(*doc)) return name;
      }
      continue;
    }
    if (kind != ClauseKind::kField || !is_operator_document(value)) continue;
    for (const auto& [name, arg] : value.as_document()) {
      if (std::find(kKnownOperators.begin(), kKnownOperators.end(), name) ==
          kKnownOperators.end()) {
        return name;
      }
    }
  }
  return std::nullopt;
}

}  // namespace morvalen_core::query
