// Operators on the kind and shape of a field's value: $type, $elemMatch,
// $all, $size, $mod and $regex, with the strict integer reading of operator
// arguments that several of them share.
#include <algorithm>
#include <cmath>
#include <limits>

#include "morvalen_core/decimal.h"
#include "morvalen_core/expressions.h"
#include "morvalen_core/query.h"
#include "morvalen_core/regexutil.h"
#include "query_internal.h"

namespace morvalen_core::query {

namespace {

// One above the largest int64, which a double cannot hold exactly. Range checks that use > let
// this value through, and saturate then clamps it.
constexpr double kTwo63 = 9223372036854775808.0;

Fallback failed_to_parse(std::string message) { return Fallback::mongo(kFailedToParse, message); }

// A double known to be integral and within [-2^63, 2^63], saturating at
// the top.
int64_t saturate(double d) {
  // The cast at the end is undefined from 2^63 upwards, so the clamp has to come first.
  if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (d <= -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The Decimal128 reading shared by coerce_int64_argument and $type: the
// integer, or none when the value is not exactly an integer in range.
std::optional<int64_t> decimal_as_int64(const Decimal128& d) {
  const std::string text = d.to_string();
  const auto dec = decimal::parse(text);
  if (!dec) return std::nullopt;
  const auto n = decimal::trunc_to_i64(*dec);
  if (!n) return std::nullopt;
  const auto as_double = read_double_text(text);
  // Truncation alone would turn 5.5 into 5. Comparing with the untruncated value refuses it, while
  // 5.0 still reads as 5, which bit_source does not allow.
  if (!as_double || *as_double != static_cast<double>(*n)) return std::nullopt;
  return n;
}

// ---------------------------------------------------------------------------
// $type.

// One checked $type specifier: an alias or a type code.
struct TypeSpec {
  // Points into kTypeAliases and not into the specifier's string, so a TypeSpec stays valid after
  // the specifier is gone.
  std::string_view alias;  // empty for a code
  // Read only when alias is empty; with an alias it stays 0.
  int64_t code = 0;
};

// "number" is the one entry that names a group of types. type_spec_matches handles it separately,
// and the other entries must be spelled as bson_type_name returns them.
constexpr std::string_view kTypeAliases[] = {
    "double",    "string",    "object",     "array",   "binData",
    "undefined", "objectId",  "bool",       "date",    "null",
    "regex",     "dbPointer", "javascript", "symbol",  "javascriptWithScope",
    "int",       "timestamp", "long",       "decimal", "minKey",
    "maxKey",    "number",
};

int64_t type_code(const BsonValue& v) {
  switch (v.type()) {
    case BsonType::kMinKey:
      return -1;
    default:
      // The enumerator's own value serves as the type code, so renumbering BsonType would change
      // what a numeric $type matches. MinKey is mapped by hand to -1, the code valid_type_code
      // accepts for it.
      return static_cast<int64_t>(v.type());
  }
}

bool valid_type_code(int64_t code) {
  // 0, 20 and 126 are refused, for example; 0 gets an extra hint in the error message.
  return code == -1 || code == 127 || (code >= 1 && code <= 19);
}

bool type_spec_matches(const BsonValue& v, const TypeSpec& spec) {
  // An empty alias marks a numeric specifier, so the code is compared and the name tests are
  // skipped.
  if (spec.alias.empty()) return type_code(v) == spec.code;
  if (spec.alias == "number") return v.is_number();
  return spec.alias == bson_type_name(v);
}

// The code matters only for the hint added at 0. Callers whose value has no integer reading pass
// 1, which leaves the hint out.
Fallback invalid_type_code(std::string text, int64_t code) {
  if (code == 0) text += ". Instead use {$exists:false}.";
  return Fallback::mongo(kBadValue, "Invalid numerical type code: " + text);
}

// Turns one specifier into its checked form or an error. Numbers of any kind are accepted if they
// are whole and a known code, so 2, 2.0 and a decimal 2 mean the same.
fallback::Result<TypeSpec> check_type_spec(const BsonValue& s) {
  switch (s.type()) {
    case BsonType::kString: {
      for (std::string_view alias : kTypeAliases) {
        // The view stored is the table's entry, which lives as long as the program.
        if (alias == s.as_string()) return TypeSpec{alias, 0};
      }
      return std::unexpected(
          Fallback::mongo(kBadValue, "Unknown type name alias: " + s.as_string()));
    }
    case BsonType::kInt32:
    case BsonType::kInt64: {
      const int64_t code = s.is_int32() ? s.as_int32() : s.as_int64();
      if (!valid_type_code(code))
        return std::unexpected(invalid_type_code(std::to_string(code), code));
      return TypeSpec{{}, code};
    }
    case BsonType::kDouble: {
      const double d = s.as_double();
      if (!std::isfinite(d) || std::trunc(d) != d) {
        return std::unexpected(invalid_type_code(format_g(d), 1));
      }
      // A whole double such as 1e300 is clamped instead of overflowing in the cast, and the
      // clamped value then fails the code check. The message still shows the original number.
      const int64_t code = saturate(d);
      if (!valid_type_code(code)) return std::unexpected(invalid_type_code(format_g(d), code));
      return TypeSpec{{}, code};
    }
    case BsonType::kDecimal128: {
      const auto code = decimal_as_int64(s.as_decimal());
      if (!code || !valid_type_code(*code)) {
        // The decimal is read as a double only to print it in the error; text that gives no double
        // is printed as NaN.
        const auto d = read_double_text(s.as_decimal().to_string());
        const std::string text = format_g(d ? *d : std::nan(""));
        return std::unexpected(invalid_type_code(text, code ? *code : 1));
      }
      return TypeSpec{{}, *code};
    }
    default:
      return std::unexpected(
          Fallback::mongo(kTypeMismatch, "type must be represented as a number or a string"));
  }
}

// ---------------------------------------------------------------------------
// $elemMatch on one array element.

const BsonDocument kNoVariables;

// Three cases: an empty spec tests the shape of the element, an operator spec such as {$gt: 5}
// applies to the element itself, and any other spec is matched against the element's fields. The
// spec arrives twice, as the document and as the value holding it, because the functions called
// here take different forms.
MatchResult element_satisfies(const BsonValue& el, const BsonDocument& spec,
                              const BsonValue& spec_value, std::string_view path) {
  // {} matches a nested document or array, but not a scalar: in [1, {a: 2}] the second element
  // satisfies it.
  if (spec.empty()) return el.is_document() || el.is_array();
  if (is_operator_document(spec_value)) {
    // The element becomes the sole candidate. Cands only refers to this local, which lasts through
    // the call.
    const Cand only{&el, true};
    return field_matches_descend(Cands(&only, 1), spec_value, nullptr, path, false);
  }
  const auto* doc = el.get_if<BsonDocument>();
  if (!doc) return false;
  for (const auto& [key, value] : spec) {
    auto r = match_clause(*doc, key, value, kNoVariables, nullptr);
    // All clauses must hold, so the first false or error is the answer.
    if (!r || !*r) return r;
  }
  return true;
}

// Whether some haystack value equals an $all element under the expression
// language's value equality (no collation; numbers equal across kinds).
MatchResult all_value_in(const std::vector<Cand>& haystack, const BsonValue& element) {
  for (const Cand& c : haystack) {
    // c.value is dereferenced without a null test; op_all puts only non-null values into the
    // haystack.
    auto eq = expressions::py_eq(*c.value, element);
    if (!eq || *eq) return eq;
  }
  return false;
}

}  // namespace

std::string_view bson_type_name(const BsonValue& v) { return bson_type_label(v.type()); }

// There are three outcomes: the integer, an error for a number that is not a whole 64-bit one, and
// success with an empty optional for a value that is not a number. The last lets op_size and
// read_mask word their own message, so callers must test both layers.
fallback::Result<std::optional<int64_t>> coerce_int64_argument(const BsonValue& v,
                                                               std::string_view name) {
  switch (v.type()) {
    case BsonType::kInt32:
      return v.as_int32();
    case BsonType::kInt64:
      return v.as_int64();
    case BsonType::kDouble: {
      const double d = v.as_double();
      // Tested first because NaN passes the range check below and would then be reported as a
      // fraction.
      if (std::isnan(d)) {
        return std::unexpected(failed_to_parse(
            "Expected an integer, but found NaN in: " + std::string(name) + ": nan"));
      }
      // Exactly 2^63 passes and is clamped by saturate to the largest int64; the next larger
      // double is an error.
      if (std::isinf(d) || std::fabs(d) > kTwo63) {
        return std::unexpected(failed_to_parse("Cannot represent as a 64-bit integer: " +
                                               std::string(name) + ": " + fmt_double_parse(d)));
      }
      if (std::trunc(d) != d) {
        return std::unexpected(failed_to_parse("Expected an integer: " + std::string(name) + ": " +
                                               fmt_double_parse(d)));
      }
      return saturate(d);
    }
    case BsonType::kDecimal128: {
      if (auto n = decimal_as_int64(v.as_decimal())) return *n;
      return std::unexpected(
          failed_to_parse("Cannot represent as a 64-bit integer: " + std::string(name) + ": " +
                          v.as_decimal().to_string()));
    }
    default:
      return std::optional<int64_t>();
  }
}

bool matches_type(const BsonValue& v, const BsonValue& specifier) {
  auto spec = check_type_spec(specifier);
  // An invalid specifier gives false here, where op_type reports the error.
  return spec && type_spec_matches(v, *spec);
}

// All specifiers are checked before a candidate is looked at, so one bad specifier is an error
// even when an earlier one would have matched or there are no candidates. One matching specifier
// is enough.
MatchResult op_type(Cands cands, const BsonValue& arg, std::string_view path, bool expand) {
  std::vector<TypeSpec> specs;
  if (const auto* list = arg.get_if<BsonArray>()) {
    if (list->empty()) {
      return std::unexpected(failed_to_parse(std::string(path) + " must match at least one type"));
    }
    specs.reserve(list->size());
    for (const BsonValue& s : *list) {
      auto spec = check_type_spec(s);
      if (!spec) return std::unexpected(std::move(spec.error()));
      specs.push_back(*spec);
    }
  } else {
    auto spec = check_type_spec(arg);
    if (!spec) return std::unexpected(std::move(spec.error()));
    specs.push_back(*spec);
  }
  auto any_spec = [&](const BsonValue& v) {
    for (const TypeSpec& s : specs) {
      if (type_spec_matches(v, s)) return true;
    }
    return false;
  };
  for (const Cand& c : cands) {
    if (!c.value) continue;
    // The value itself is tested before its elements: [1, "a"] matches "array" directly, and
    // "string" through its second element when expansion applies.
    if (any_spec(*c.value)) return true;
    // Elements are opened one level deep, and only if the caller asks for expansion and the
    // candidate is flagged for it.
    if (expand && c.flag) {
      if (const auto* arr = c.value->get_if<BsonArray>()) {
        for (const BsonValue& el : *arr) {
          if (any_spec(el)) return true;
        }
      }
    }
  }
  return false;
}

MatchResult op_elem_match(Cands cands, const BsonValue& spec, std::string_view path) {
  const auto* spec_doc = spec.get_if<BsonDocument>();
  // A spec that is not a document matches nothing; no error is raised for it.
  if (!spec_doc) return false;
  for (const Cand& c : cands) {
    if (!c.value) continue;
    const auto* arr = c.value->get_if<BsonArray>();
    if (!arr) continue;
    for (const BsonValue& el : *arr) {
      auto r = element_satisfies(el, *spec_doc, spec, path);
      // One element must satisfy the whole spec by itself. The walk ends at the first match, and
      // an error met before that is returned instead.
      if (!r || *r) return r;
    }
  }
  return false;
}

// One candidate has to satisfy all the listed elements by itself; partial matches from several
// candidates are not added up. For each candidate a haystack is built, holding its array elements
// when expansion is on and otherwise the value itself, and every listed element is looked for in
// it.
MatchResult op_all(Cands cands, const BsonValue& arg, std::string_view path, bool expand) {
  const auto* elements = arg.get_if<BsonArray>();
  if (!elements) return std::unexpected(Fallback::mongo(kBadValue, "$all needs an array"));
  // Without this return the inner loop would have nothing to fail on, and the first non-null
  // candidate would match.
  if (elements->empty()) return false;
  // Operator documents are allowed only as an all-$elemMatch list.
  const bool has_operator = std::any_of(elements->begin(), elements->end(), [](const BsonValue& e) {
    const auto* d = e.get_if<BsonDocument>();
    return d && std::any_of(d->begin(), d->end(),
                            [](const auto& f) { return !f.first.empty() && f.first[0] == '$'; });
  });
  if (has_operator) {
    for (const BsonValue& e : *elements) {
      const auto* d = e.get_if<BsonDocument>();
      // Mixing plain values with $elemMatch, or using another operator, is handed back as the bare
      // signal. Later code relies on this check when it takes field 0 of each element as the
      // $elemMatch spec.
      if (!d || d->size() != 1 || d->at(0).first != "$elemMatch") {
        return std::unexpected(Fallback::bare());
      }
    }
  }
  // Holds pointers into the candidates' values, not copies, and is cleared and refilled for each
  // candidate.
  std::vector<Cand> haystack;
  for (const Cand& c : cands) {
    if (!c.value) continue;
    const auto* arr = c.value->get_if<BsonArray>();
    // Depends on expand and on the value being an array; the candidate's flag is not consulted
    // here.
    const bool spread = expand && arr;
    haystack.clear();
    if (spread) {
      // For [1, 2, 3] the haystack is 1, 2 and 3, so $all: [1, 3] matches and $all: [1, 4] does
      // not.
      for (const BsonValue& v : *arr) haystack.push_back({&v, true});
    } else {
      haystack.push_back({c.value, true});
    }
    bool all = true;
    for (const BsonValue& e : *elements) {
      MatchResult r = false;
      if (has_operator) {
        if (!arr) {
          r = false;
        } else if (spread) {
          // The original array is passed instead of the haystack because op_elem_match walks the
          // elements itself.
          const Cand whole{c.value, true};
          r = op_elem_match(Cands(&whole, 1), e.as_document().at(0).second, path);
        } else {
          // Without expansion the haystack is the array itself, so the
          // $elemMatch runs over an array holding just that array.
          const BsonValue wrapped{BsonArray{*c.value}};
          const Cand whole{&wrapped, true};
          r = op_elem_match(Cands(&whole, 1), e.as_document().at(0).second, path);
        }
      } else if (e.type() == BsonType::kRegex) {
        // Expansion is on and the haystack entries are flagged, so a string one array level
        // further down is found as well: [["abc"]] matches /b/.
        r = op_regex(haystack, e, nullptr, true);
      } else {
        r = all_value_in(haystack, e);
      }
      // An undecidable element ends the whole operator, even if a later candidate might have
      // matched.
      if (!r) return r;
      if (!*r) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

MatchResult op_size(Cands cands, const BsonValue& arg) {
  constexpr std::string_view kPrefix = "Failed to parse $size. ";
  auto n = coerce_int64_argument(arg, "$size");
  // The message from the shared integer reading is kept behind the $size prefix, but the error
  // code becomes kBadValue.
  if (!n) {
    return std::unexpected(
        Fallback::mongo(kBadValue, std::string(kPrefix) + std::string(n.error().message())));
  }
  if (!*n) {
    return std::unexpected(Fallback::mongo(
        kBadValue, std::string(kPrefix) + "Expected a number in: $size: " + bson_value_repr(arg)));
  }
  if (**n < 0) {
    return std::unexpected(Fallback::mongo(
        kBadValue, std::string(kPrefix) +
                       "Expected a non-negative number in: $size: " + bson_value_repr(arg)));
  }
  // Negative numbers were refused above, so the conversion to unsigned keeps the value.
  const auto size = static_cast<uint64_t>(**n);
  for (const Cand& c : cands) {
    if (!c.value) continue;
    // Only the candidate's own length counts, and nested arrays are not opened: [[1, 2]] has size
    // 1.
    if (const auto* arr = c.value->get_if<BsonArray>(); arr && arr->size() == size) return true;
  }
  return false;
}

std::optional<int64_t> mod_int(const BsonValue& v) {
  switch (v.type()) {
    case BsonType::kDouble: {
      const double d = v.as_double();
      if (!std::isfinite(d)) return std::nullopt;
      // Doubles outside the int64 range are clamped, since casting them would be undefined.
      return saturate(std::trunc(d));
    }
    case BsonType::kInt32:
      return v.as_int32();
    case BsonType::kInt64:
      return v.as_int64();
    case BsonType::kDecimal128: {
      const auto dec = decimal::parse(v.as_decimal().to_string());
      if (!dec) return std::nullopt;
      return decimal::trunc_to_i64(*dec);
    }
    default:
      return std::nullopt;
  }
}

// The arguments are checked before any candidate is read, so a malformed list is an error even
// with no candidates. Elements after the second are ignored.
MatchResult op_mod(Cands cands, const BsonValue& arg) {
  const auto* args = arg.get_if<BsonArray>();
  if (!args)
    return std::unexpected(Fallback::mongo(kBadValue, "malformed mod, needs to be an array"));
  if (args->size() < 2) {
    return std::unexpected(Fallback::mongo(kBadValue, "malformed mod, not enough elements"));
  }
  const auto divisor = mod_int((*args)[0]);
  if (!divisor) {
    return std::unexpected(Fallback::mongo(kBadValue, "malformed mod, divisor not a number"));
  }
  // Tested after truncation, so a divisor of 0.5 is refused too, and the % below never divides by
  // zero.
  if (*divisor == 0) return std::unexpected(Fallback::mongo(kBadValue, "divisor cannot be 0"));
  // Only an integer remainder can equal an integer modulus: a remainder of
  // any other kind (a double 0.0 included) is accepted but matches nothing.
  const BsonValue& rem = (*args)[1];
  if (rem.type() != BsonType::kInt32 && rem.type() != BsonType::kInt64) return false;
  const int64_t remainder = rem.type() == BsonType::kInt32 ? rem.as_int32() : rem.as_int64();
  auto test = [&](const BsonValue& v) {
    const auto n = mod_int(v);
    if (!n) return false;
    // Truncated remainder; a divisor of -1 leaves none (and INT64_MIN % -1
    // would overflow).
    const int64_t m = *divisor == -1 ? 0 : *n % *divisor;
    return m == remainder;
  };
  for (const Cand& c : cands) {
    if (!c.value) continue;
    if (test(*c.value)) return true;
    // Arrays are opened here regardless of the candidate's flag; the function takes no expand
    // argument.
    if (const auto* arr = c.value->get_if<BsonArray>()) {
      for (const BsonValue& el : *arr) {
        if (test(el)) return true;
      }
    }
  }
  return false;
}

// Strings are searched with the compiled pattern, while a stored regular expression matches only
// if it equals the pattern and options as a value. Values of other types do not match.
MatchResult op_regex(Cands cands, const BsonValue& pattern, const BsonValue* options, bool expand) {
  if (!pattern.is_string() && pattern.type() != BsonType::kRegex) {
    return std::unexpected(Fallback::mongo(kBadValue, "$regex has to be a string"));
  }
  const auto compiled = regexutil::compile_shared(pattern, options);
  // Compilation comes before the candidates, so a pattern that fails to compile gives the bare
  // signal even when there is nothing to test.
  if (!compiled) return std::unexpected(Fallback::bare());
  // The stored regular-expression value the pattern equals, if any: built
  // only when a stored regular expression is met.
  std::optional<BsonRegex> pair;
  // Kept apart from pair because pair may stay empty after the attempt; this flag stops a second
  // one.
  bool pair_built = false;
  auto stored_pair = [&]() -> const std::optional<BsonRegex>& {
    if (pair_built) return pair;
    pair_built = true;
    // With options that are not a string no pair is built, and stored regular expressions then do
    // not match.
    if (!options || options->is_string()) {
      const std::string extra = options ? options->as_string() : std::string();
      if (pattern.is_string()) {
        pair = BsonRegex{pattern.as_string(), extra};
      } else {
        // Options from both places are joined: /a/i with options "m" is compared as pattern a with
        // options "im".
        pair = BsonRegex{pattern.as_regex().pattern, pattern.as_regex().options + extra};
      }
    }
    return pair;
  };
  auto test = [&](const BsonValue& v) -> MatchResult {
    if (v.is_string()) return compiled->is_match(v.as_string());
    if (const auto* r = v.get_if<BsonRegex>()) {
      const auto& same = stored_pair();
      return same && regexutil::regex_eq(*r, *same);
    }
    return false;
  };
  for (const Cand& c : cands) {
    if (!c.value) continue;
    auto r = test(*c.value);
    // A match or an error ends the operator at once, so an error met first hides a later match.
    if (!r || *r) return r;
    if (expand && c.flag) {
      if (const auto* arr = c.value->get_if<BsonArray>()) {
        // As in op_type, one array level is opened and only for flagged candidates; strings inside
        // a nested array are not reached.
        for (const BsonValue& el : *arr) {
          auto e = test(el);
          if (!e || *e) return e;
        }
      }
    }
  }
  return false;
}

}  // namespace morvalen_core::query
