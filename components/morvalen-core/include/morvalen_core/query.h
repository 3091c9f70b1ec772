// Query filters: testing a filter against a document (decoded or raw
// bytes), the field predicates and operators it is made of, the query's own
// equality and ordering of values, and the texts of values in messages.
//
// A filter is interpreted on every call; nothing is compiled or kept, but
// for RawFilter, which prepares one filter for a scan's many documents. Each
// test answers true, false or a Fallback: a server error (code and message)
// or the bare fall-back signal, meaning the filter holds a construct the
// query core does not evaluate and the caller takes its own path.
//
// Thread safety: pure functions over borrowed values.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/cand.h"
#include "morvalen_core/collation.h"
#include "morvalen_core/fallback.h"

namespace morvalen_core::regexutil {
class CompiledRegex;
}

namespace morvalen_core::query {

// ---------------------------------------------------------------------------
// Value texts (query_texts.cpp): how values and doubles appear inside error
// messages and command output.

// True for a double NaN and for a Decimal128 NaN of either sign.
bool is_nan_bson(const BsonValue& v);

// The shell-style rendering of a value: strings in double quotes (nothing
// escaped), documents as { a: 1 }, arrays as [ 1, 2 ], ObjectId('...'),
// new Date(...), Timestamp(s, i), BinData(subtype, HEX), /pattern/options.
std::string bson_value_repr(const BsonValue& v);

// A double inside a value text: the shortest round-trip digits, plainly
// written with ".0" added for integers when 1e-4 <= |x| < 1e16 (or zero),
// in exponent form ("1e+16", "1.25e-7") otherwise; "nan", "inf", "-inf".
std::string fmt_double_parse(double x);

// The general format with 6 significant digits (C's "%g").
std::string format_g(double x);

// The name of a value's kind ("double", "string", "object", "array",
// "binData", ..., "minKey", "maxKey"); the same names are $type's aliases.
std::string_view bson_type_name(const BsonValue& v);

// ---------------------------------------------------------------------------
// Entry points (query.cpp). `coll` is the clause collation, null for none;
// `variables` holds the bound variables that $expr reads (empty for none).

using fallback::Fallback;
using MatchResult = fallback::Result<bool>;

// The filter's clauses in order, stopping at the first false one.
MatchResult matches(const BsonDocument& doc, const BsonDocument& filter,
                    const BsonDocument& variables, const collation::Collation* coll = nullptr);

// One top-level clause: $and/$or/$nor, $expr, $jsonSchema, $comment, or a
// field path. $and/$or/$nor with a non-array argument give the bare signal,
// and an empty array is an ordinary (vacuous) answer.
MatchResult match_clause(const BsonDocument& doc, std::string_view key, const BsonValue& value,
                         const BsonDocument& variables, const collation::Collation* coll = nullptr);

// As `matches`, on a document's encoded bytes read in place: only the values
// the field paths reach are decoded. Stricter than `match_clause` on
// $and/$or/$nor, which must hold a non-empty array. Malformed bytes give the
// bare signal.
MatchResult matches_raw(std::string_view raw_document, const BsonDocument& filter,
                        const BsonDocument& variables, const collation::Collation* coll = nullptr);

// A filter prepared once for testing many stored documents' bytes. Its
// answer is always matches_raw's; top-level clauses of the common kinds are
// decided on the bytes in place: a field equal to an int32, int64 or
// double, or (without a collation) to a string; a lone regular expression
// on a string, compiled once; a field bounded by $gt, $gte, $lt and $lte
// alone, each with an int32, int64 or non-NaN double; a field whose
// predicate is $in alone with int32, int64 and non-NaN double values, looked
// up among them sorted. Whatever such a
// clause cannot settle (arrays, documents, Decimal128, values whose
// decoding could fail) and every other clause take the general raw
// matcher. Borrows the filter, the variables and the collation. May be
// shared by threads when the filter may (is_thread_safe_filter).
class RawFilter {
 public:
  RawFilter(const BsonDocument& filter, const BsonDocument& variables,
            const collation::Collation* coll = nullptr);
  MatchResult matches(const RawDocument& raw) const;

  // What `matches` answers when the bytes in place settle every clause it
  // reaches (up to the first false one); none when it would ask the
  // general matcher for some clause. Shows which documents the prepared
  // clauses decide on their own.
  std::optional<bool> matches_in_place(const RawDocument& raw) const;

  enum class Kind : uint8_t {
    kGeneral,
    kEqInt,
    kEqDouble,
    kEqString,
    kRegex,
    kContains,    // a regular expression that is a plain literal
    kStartsWith,  // one that is "^" and a plain literal
    kRange,       // numeric bounds
    kIn           // $in of numbers
  };
  // One operator of a kRange clause.
  struct RangeBound {
    enum class Op : uint8_t { kGt, kGte, kLt, kLte };
    Op op = Op::kGt;
    bool integral = false;  // an int32 or int64 bound, held in `whole`
    int64_t whole = 0;
    double real = 0;  // a double bound, never NaN
    const BsonValue* value = nullptr;
  };
  struct Clause {
    Kind kind = Kind::kGeneral;
    std::string_view key;
    const BsonValue* value = nullptr;
    int64_t int_value = 0;     // kEqInt
    double double_value = 0;   // kEqDouble (NaN included)
    std::shared_ptr<const regexutil::CompiledRegex> regex;  // kRegex
    std::string literal;                                     // kContains, kStartsWith
    std::vector<RangeBound> bounds;                          // kRange, in filter order
    // kIn: the int32 and int64 values ascending, the doubles ascending,
    // and whether a double holds every one of the integers exactly.
    std::vector<int64_t> in_wholes;
    std::vector<double> in_reals;
    bool in_wholes_exact = true;
  };

  // The prepared clauses, in filter order.
  const std::vector<Clause>& clauses() const { return clauses_; }

 private:
  const BsonDocument* variables_;
  const collation::Collation* coll_;
  std::vector<Clause> clauses_;
};

// The first operator name under a field clause (descending into the arrays
// of $and/$or/$nor) that the filter evaluator does not know; used to word
// the error after an evaluation gave the bare signal.
std::optional<std::string> first_unknown_operator(const BsonDocument& filter);

// ---------------------------------------------------------------------------
// Field predicates and array descent (query_fields.cpp).
//
// A candidate list holds the values a dotted path reaches; an array met on
// the way fans out into the fields of its document elements. Each
// candidate's flag is its expansion mark: when set (and expansion is on)
// operators also look at the candidate's own array elements. It is cleared
// for a value reached through a numeric array index.

using Cands = std::span<const Cand>;

// The candidates of `path` in `doc`; they borrow from `doc`.
std::vector<Cand> resolve_candidates(const BsonDocument& doc, std::string_view path);

// Decides a predicate (a plain value, a regular expression or an operator
// document) over a candidate list. `path` is the clause's key, used in
// messages; `expand` is off only where $elemMatch tests single elements.
MatchResult field_matches_descend(Cands cands, const BsonValue& predicate,
                                  const collation::Collation* coll, std::string_view path,
                                  bool expand);

// Equality of some candidate (or, expanding, an element of one) with
// `value`; a null value also matches an absent candidate.
MatchResult eq_with_array(Cands cands, const BsonValue& value, const collation::Collation* coll,
                          bool expand);

// Maps the ordering of a candidate to the bound to whether it passes.
using OrderingTest = bool (*)(std::partial_ordering);

// Whether some candidate (absent ones read as null), or expanding an
// element, orders against `bound` so that `test` passes. Pairs without an
// ordering never pass.
MatchResult cmp_op(Cands cands, const BsonValue& bound, const collation::Collation* coll,
                   OrderingTest test, bool expand);

// Refuses operator documents among the elements of $in and $nin.
fallback::Result<void> in_elements_ok(const BsonArray& elements);

// Whether one $in element matches the candidates: a regular expression as
// a pattern, anything else by equality.
MatchResult in_candidate_matches(Cands cands, const BsonValue& element,
                                 const collation::Collation* coll, bool expand);

// ---------------------------------------------------------------------------
// Query equality and comparison brackets (query_compare.cpp).

// Whether a stored value equals a query value. Numbers compare by value
// across kinds, strings under the collation, documents field by field in
// order. Bare signal for a query symbol, undefined or DBPointer, and when
// the collation cannot decide.
MatchResult eq_scalar(const BsonValue& stored, const BsonValue& query,
                      const collation::Collation* coll);

// How a stored value orders against a range bound. Values compare only
// within their bracket (numbers, strings and symbols, documents, arrays,
// ...): unordered otherwise. Bare signal where the total order or the
// collation cannot decide.
fallback::Result<std::partial_ordering> compare_values(const BsonValue& stored,
                                                       const BsonValue& bound,
                                                       const collation::Collation* coll);

// A double NaN, or a Decimal128 whose text is "nan" or "-nan" in any case.
bool is_nan_bound(const BsonValue& v);

// ---------------------------------------------------------------------------
// Element and array operators (query_elements.cpp).

// The strict reading of an operator argument as a 64-bit integer: the
// integer, no value for "not a number" (any kind but the four numeric
// ones), or a FailedToParse error naming the operator for NaN, a fraction
// or a value out of range.
fallback::Result<std::optional<int64_t>> coerce_int64_argument(const BsonValue& v,
                                                               std::string_view name);

// Whether a value's kind matches one checked $type specifier (an alias or a
// numeric code). An array matches "array" itself; its elements are the
// caller's business.
bool matches_type(const BsonValue& v, const BsonValue& specifier);

// The operators over a candidate list. Each checks its argument before it
// looks at a candidate, so argument errors are raised even for a missing
// field. `path` is the clause's key, for messages and nested predicates.
//
// $type: a candidate (or, expanding a marked array, an element) of a listed
// kind.
MatchResult op_type(Cands cands, const BsonValue& arg, std::string_view path, bool expand);
// $elemMatch: an array candidate with an element that satisfies `spec`, as
// an operator document or as a filter on document elements. No collation.
MatchResult op_elem_match(Cands cands, const BsonValue& spec, std::string_view path);
// $all: one candidate that holds every element (values by the expression
// language's equality, regular expressions as patterns, or all-$elemMatch
// documents).
MatchResult op_all(Cands cands, const BsonValue& arg, std::string_view path, bool expand);
// $size: an array candidate of exactly that many elements.
MatchResult op_size(Cands cands, const BsonValue& arg);
// $mod [divisor, remainder]: a candidate, or an element of an array
// candidate, whose truncated remainder equals the remainder.
MatchResult op_mod(Cands cands, const BsonValue& arg);
// $regex with the pattern and, when the operator document has one, the
// $options value (null otherwise).
MatchResult op_regex(Cands cands, const BsonValue& pattern, const BsonValue* options, bool expand);

// A number read as an integer for $mod: doubles truncated (NaN and
// infinities give none), Decimal128 truncated, other kinds none.
std::optional<int64_t> mod_int(const BsonValue& v);

// ---------------------------------------------------------------------------
// Bitwise operators (query_bits.cpp).

// A value read as a bit string: a sign-extended 128-bit integer, or bytes
// read little-endian (bit i is bit i % 8 of byte i / 8; bits past the end
// read 0). The bytes form borrows from the value it was read from.
struct Bits {
  enum class Form : uint8_t { kInteger, kBytes };
  Form form = Form::kInteger;
  __int128 integer = 0;
  std::string_view bytes;

  // Bit `pos`; positions from 127 up read the integer's sign bit.
  bool bit(uint64_t pos) const;
  // Positions of the 1 bits in ascending order: 0..126 for the integer
  // form, 0..8*size-1 for the bytes form.
  std::vector<uint64_t> set_positions() const;
};

// The bit reading of a value, if it has one: int32 and int64; doubles that
// are integral with magnitude at most 2^63; Decimal128 values written as
// plain integers; binary data.
std::optional<Bits> bit_source(const BsonValue& v);

// $bitsAllSet, $bitsAnySet, $bitsAllClear, $bitsAnyClear (by `op_name`).
MatchResult op_bits(Cands cands, const BsonValue& arg, std::string_view op_name,
                    std::string_view path, bool expand);

// Whether matching `filter` touches nothing but the document and the
// filter, so that several threads may match with it at once: false when it
// holds $expr, $where, $jsonSchema, $text or $function anywhere.
bool is_thread_safe_filter(const BsonDocument& filter);

}  // namespace morvalen_core::query
