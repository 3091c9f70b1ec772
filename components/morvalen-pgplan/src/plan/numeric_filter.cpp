// Decimal128 brackets of numeric texts and the document filters that
// compare a numeric column with a constant.
//
// A numeric column holds Decimal128 values and marker documents. The
// document filter compares Decimal128 values as numbers, so a constant is
// turned into the Decimal128 it equals or the two adjacent ones around it;
// marker documents can only be compared through their sort-key strings.
#include <string>

#include "morvalen_pgplan/numeric.h"
#include "types/numeric_internal.h"

namespace morvalen_pgplan::numeric {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonNull;

// Upper end of the finite range: 34 nines, the most digits a Decimal128 holds. It is the lower
// neighbour of a constant too large to represent.
constexpr std::string_view kLargestFinite = "9999999999999999999999999999999999E+6111";
// The value one step above zero. Its exponent is the same -6176 that decimal128_bracket uses as
// its floor, so the two must agree.
constexpr std::string_view kSmallestPositive = "1E-6176";

// The Decimal128 parses of this file only see texts they accept (fixed
// words and 1 to 35 digit coefficients within range), or are checked.
Decimal128 parse_known(std::string_view text) {
  auto d = Decimal128::from_string(text);
  return d ? *d : Decimal128{};
}

// Writes the number as text such as "-125E-2" and lets the Decimal128 parser judge it. An empty
// result is how decimal128_bracket learns that a coefficient and exponent are out of range.
std::optional<Decimal128> parse_scientific(bool negative, std::string_view coefficient,
                                           int64_t exponent) {
  std::string text = negative ? "-" : "";
  text.append(coefficient.empty() ? "0" : coefficient);
  text += 'E';
  text += std::to_string(exponent);
  return Decimal128::from_string(text);
}

// Only `lo` carries the value; `hi` stays default and must not be read for an exact bracket.
Decimal128Bracket exact(Decimal128 d) {
  return Decimal128Bracket{Decimal128Bracket::Kind::kExact, d, {}};
}

Decimal128Bracket between(Decimal128 lo, Decimal128 hi) {
  return Decimal128Bracket{Decimal128Bracket::Kind::kBetween, lo, hi};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

BsonDocument field(std::string_view name, BsonValue value) {
  BsonDocument d;
  d.append(std::string(name), std::move(value));
  return d;
}

BsonDocument compare(std::string_view name, std::string_view op, BsonValue value) {
  return field(name, field(op, std::move(value)));
}

BsonDocument combine(std::string_view op, BsonArray parts) {
  return field(op, BsonValue(std::move(parts)));
}

}  // namespace

// Reads plain decimal text: an optional minus, digits and at most one dot. An exponent, a plus
// sign or a space gives the default bracket. The work is done on the magnitude, and the sign is
// put back at the end.
Decimal128Bracket decimal128_bracket(std::string_view text) {
  if (text == "-Infinity" || text == "Infinity" || text == "NaN") return exact(parse_known(text));
  if (text.empty()) return {};
  const bool negative = text[0] == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return {};
  size_t dot = text.find('.');
  std::string_view integer = text.substr(0, dot);
  std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  for (std::string_view part : {integer, fraction}) {
    for (char c : part) {
      if (!is_digit(c)) return {};
    }
  }
  while (!integer.empty() && integer[0] == '0') integer.remove_prefix(1);
  // Zero has no significant digit for the steps below to find, so it leaves here. "-0.00" becomes
  // plain 0, without its sign.
  if (integer.empty() && fraction.find_first_not_of('0') == std::string_view::npos) {
    return exact(parse_known("0"));
  }
  // The number is 0.S x 10^M with S its significant digits.
  std::string d;
  d.reserve(integer.size() + fraction.size());
  d.append(integer).append(fraction);
  // A nonzero digit exists because zero has returned already. For "0.00125" the digits are
  // "00125", so c is 2, s is "125", v is 3 and m is -2, which gives 125E-5. For "120.50", s is
  // "1205" and m is 3, which gives 1205E-1.
  const size_t c = d.find_first_not_of('0');
  std::string_view s = std::string_view(d).substr(c);
  s = s.substr(0, s.find_last_not_of('0') + 1);
  int64_t v = static_cast<int64_t>(s.size());
  const int64_t m = static_cast<int64_t>(integer.size()) - static_cast<int64_t>(c);

  if (v <= 34) {
    if (auto d128 = parse_scientific(negative, s, m - v)) return exact(*d128);
  }
  std::optional<Decimal128> lo, hi;
  bool below_range = false;
  // Cutting the digits to 34 rounds the magnitude towards zero, so the cut coefficient is the
  // lower neighbour and the next coefficient is the upper one. Thirty-five 3s give 34 threes
  // below, and 33 threes and a 4 above.
  v = std::min<int64_t>(v, 34);
  if (m - v < -6176) {
    if (m + 6176 < 0) {
      below_range = true;
    } else {
      // Drops more digits until the exponent is exactly -6176. With m = -6170 and v = 10 the
      // exponent would be -6180, so v becomes 6. With m = -6176 no digit is left, and the
      // coefficient becomes 0.
      v = std::min<int64_t>(v, m + 6176);
    }
  }
  if (!below_range) {
    std::string coefficient(s.substr(0, static_cast<size_t>(v)));
    if (coefficient.empty()) coefficient.push_back('0');
    const int64_t e = m - v;
    lo = parse_scientific(false, coefficient, e);
    increment_digits(coefficient);
    hi = parse_scientific(false, coefficient, e);
  }
  // Reached with a side missing when the number is too small or too large. The sign of its scale
  // tells which: below 1 it lies between zero and the smallest positive value, otherwise between
  // the largest finite value and Infinity.
  if (!lo || !hi) {
    if (m < 1) {
      lo = parse_known("0");
      hi = parse_known(kSmallestPositive);
    } else {
      lo = parse_known(kLargestFinite);
      hi = parse_known("Infinity");
    }
  }
  if (!negative) return between(*lo, *hi);
  // Negating reverses the order, so the ends swap to keep `lo` the smaller: a magnitude between 3
  // and 4 becomes -4 to -3.
  return between(negate_decimal128(*hi), negate_decimal128(*lo));
}

std::optional<BsonDocument> numeric_filter(std::string_view column, std::string_view op,
                                           const BsonValue& constant) {
  if (op != "$eq" && op != "$ne" && op != "$gt" && op != "$gte" && op != "$lt" && op != "$lte") {
    return std::nullopt;
  }
  std::optional<std::string> t;
  if (constant.is_int32()) {
    t = std::to_string(constant.as_int32());
  } else if (constant.is_int64()) {
    t = std::to_string(constant.as_int64());
  } else {
    t = numeric_text(constant);
  }
  if (!t) return std::nullopt;
  const BsonValue nan = parse_known("NaN");
  const BsonValue null = BsonNull{};

  // PostgreSQL holds NaN equal to itself and above every other number. So nothing is greater (an
  // empty $in matches nothing), every non-null value is less or equal, and "less" is whatever is
  // neither NaN nor null.
  if (*t == "NaN") {
    if (op == "$eq" || op == "$gte") return field(column, nan);
    if (op == "$lte") return compare(column, "$ne", null);
    if (op == "$gt") return compare(column, "$in", BsonArray{});
    return combine("$and", {compare(column, "$ne", nan), compare(column, "$ne", null)});
  }

  const Decimal128Bracket bracket = decimal128_bracket(*t);
  if (bracket.kind == Decimal128Bracket::Kind::kNotNumeric) return std::nullopt;
  const bool is_exact = bracket.kind == Decimal128Bracket::Kind::kExact;
  const std::string key = numeric_sort_key(*t);
  std::string path(column);
  path += '.';
  path += kNumkeyField;

  // A row passes only if both stored forms differ from the constant and the column is not null. An
  // inexact constant equals no Decimal128, so that term is left out.
  if (op == "$ne") {
    BsonArray parts;
    if (is_exact) parts.emplace_back(compare(column, "$ne", bracket.lo));
    parts.emplace_back(compare(path, "$ne", key));
    parts.emplace_back(compare(column, "$ne", null));
    return combine("$and", std::move(parts));
  }

  BsonArray parts;
  if (is_exact) {
    parts.emplace_back(op == "$eq" ? field(column, bracket.lo) : compare(column, op, bracket.lo));
  } else if (op == "$gt" || op == "$gte") {
    // The constant lies strictly between two adjacent Decimal128 values, so > and >= both mean "at
    // least the upper neighbour". Likewise < and <= both mean "at most the lower one".
    parts.emplace_back(compare(column, "$gte", bracket.hi));
  } else if (op == "$lt" || op == "$lte") {
    parts.emplace_back(compare(column, "$lte", bracket.lo));
  }
  parts.emplace_back(compare(path, op, key));
  // The document comparison does not place NaN above other numbers as PostgreSQL does, so it needs
  // its own term here.
  if (op == "$gt" || op == "$gte") parts.emplace_back(field(column, nan));
  // Happens for $eq with an inexact constant, where only the sort-key term was added.
  if (parts.size() == 1) return std::move(parts[0].as_document());
  return combine("$or", std::move(parts));
}

}  // namespace morvalen_pgplan::numeric
