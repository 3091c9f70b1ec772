// Numeric texts: the canonical form, the stored form with its sort key,
// comparison, negation and conversion to double, and the exact decimal.
#include "morvalen_pgplan/numeric.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "morvalen_pgplan/white_space.h"
#include "numeric_internal.h"

namespace morvalen_pgplan::numeric {
namespace {

constexpr std::string_view kInvalidPrefix = "invalid input syntax for type numeric: \"";
constexpr std::string_view kOverflow = "value overflows numeric format";
constexpr std::string_view kCannotNegate = "cannot negate numeric ";
// Shifts the decimal weight in a sort key so that numbers below 1 also get an unsigned field of
// fixed width: weight -2 becomes 999998, written "0999998".
constexpr int64_t kSortKeyBias = 1000000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// True for the empty string and for several points, so "1.2.3" passes. Code that needs a single
// point has to test the pieces after splitting.
bool digits_or_points(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return is_digit(c) || c == '.'; });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Error invalid_text(std::string_view trimmed) {
  std::string m(kInvalidPrefix);
  m += trimmed;
  m += '"';
  return Error::invalid_text(std::move(m));
}

Error overflow() { return Error::numeric_out_of_range(std::string(kOverflow)); }

size_t leading_zeros(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == '0') ++i;
  return i;
}

std::string_view strip_leading_zeros(std::string_view s) { return s.substr(leading_zeros(s)); }

std::string_view strip_trailing_zeros(std::string_view s) {
  while (!s.empty() && s.back() == '0') s.remove_suffix(1);
  return s;
}

// The exponent after "e": an optional "+", an optional "-", digits; its
// value must fit 64 bits.
Result<int64_t> read_exponent(std::string_view trimmed, std::string_view e) {
  bool negative = false;
  if (!e.empty() && e[0] == '+') e.remove_prefix(1);
  if (!e.empty() && e[0] == '-') {
    negative = true;
    e.remove_prefix(1);
  }
  if (e.empty() || !all_digits(e)) return std::unexpected(invalid_text(trimmed));
  uint64_t magnitude = 0;
  // 2^63, the magnitude of INT64_MIN and one more than INT64_MAX; both signs share this limit
  // while the digits are read.
  constexpr uint64_t kLimit = static_cast<uint64_t>(INT64_MAX) + 1;
  for (char c : e) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the unsigned value cannot wrap: magnitude * 10 + d stays within
    // kLimit exactly when magnitude is at most (kLimit - d) / 10.
    if (magnitude > (kLimit - d) / 10) return std::unexpected(overflow());
    magnitude = magnitude * 10 + d;
  }
  // 2^63 fits only with a minus sign.
  if (!negative && magnitude == kLimit) return std::unexpected(overflow());
  // The negation happens in unsigned arithmetic, where it wraps instead of overflowing, so a
  // magnitude of 2^63 becomes INT64_MIN.
  return negative ? static_cast<int64_t>(-magnitude) : static_cast<int64_t>(magnitude);
}

// A digit run as a view: the run itself when it has no underscore, else
// the digits copied into `storage`.
Result<std::string_view> digit_run(std::string_view trimmed, std::string_view run,
                                   std::string& storage) {
  // The result points into `run` or into `storage`, so both must outlive it, and `storage` must
  // not be changed meanwhile. An empty run counts as all digits and comes back empty; the caller
  // decides whether that is allowed.
  if (all_digits(run)) return run;
  auto r = read_digit_run(trimmed, run);
  if (!r) return std::unexpected(std::move(r.error()));
  storage = std::move(*r);
  return std::string_view(storage);
}

// The canonical shape: "-"?, integer digits without superfluous leading
// zeros, optionally "." and at least one digit; no "-" on zero.
bool canonical_shape(std::string_view t) {
  bool negative = !t.empty() && t[0] == '-';
  if (negative) t.remove_prefix(1);
  size_t dot = t.find('.');
  std::string_view integer = t.substr(0, dot);
  std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
  if (integer.empty() || !all_digits(integer)) return false;
  if (integer.size() > 1 && integer[0] == '0') return false;
  if (dot != std::string_view::npos && (fraction.empty() || !all_digits(fraction))) return false;
  // Rejects "-0" and "-0.00", because canonical text carries no sign on zero.
  if (negative && integer == "0" && strip_leading_zeros(fraction).empty()) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Internal helpers shared with the arithmetic.

Decimal128 encode_decimal128(bool negative, unsigned __int128 coefficient, int32_t exponent) {
  // The coefficient fills the low 113 bits, which 10^34 - 1 fits, and the biased exponent starts
  // at bit 49 of the high word. Exponent -6176 is stored as 0 and 6111 as 12287, so the field
  // stays clear of the sign bit. Nothing is checked here: a value outside the ranges would spill
  // into neighbouring fields.
  Decimal128 d;
  d.low = static_cast<uint64_t>(coefficient);
  d.high = static_cast<uint64_t>(coefficient >> 64) |
           (static_cast<uint64_t>(exponent + 6176) << 49) | (negative ? (1ULL << 63) : 0ULL);
  return d;
}

// The mantissa takes all digits and the scale counts those after the point, trailing zeros
// included: "-12.50" becomes mantissa -1250 with scale 2. The special words fail the character
// test and give nothing.
std::optional<Dec> dec_from_canonical(std::string_view c) {
  if (c.empty()) return std::nullopt;
  bool negative = c[0] == '-';
  if (negative) c.remove_prefix(1);
  if (c.empty() || !digits_or_points(c)) return std::nullopt;
  size_t dot = c.find('.');
  std::string_view integer = c.substr(0, dot);
  std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : c.substr(dot + 1);
  // The scale is held in 32 bits; a longer fraction would be cut by the cast at the end.
  if (fraction.size() >= (uint64_t{1} << 32)) return std::nullopt;
  integer = strip_leading_zeros(integer);
  std::optional<BigInt> m;
  if (fraction.empty()) {
    m = integer.empty() ? BigInt() : BigInt::from_digits(integer);
  } else if (integer.empty()) {
    m = BigInt::from_digits(fraction);
  } else {
    std::string digits;
    digits.reserve(integer.size() + fraction.size());
    digits.append(integer).append(fraction);
    m = BigInt::from_digits(digits);
  }
  if (!m) return std::nullopt;
  if (negative) *m = -*m;
  return Dec(std::move(*m), static_cast<uint32_t>(fraction.size()));
}

// The integer digits are those of the mantissa beyond the scale: 1250 with scale 2 has 4 - 2 = 2.
// Comparing with the scale first keeps the unsigned subtraction from wrapping for values such as
// 0.005, mantissa 5 with scale 3.
bool within_digit_limits(const Dec& d) {
  if (d.scale() > kMaxFractionDigits) return false;
  size_t digits = d.mantissa().digit_count();
  return digits <= d.scale() || digits - d.scale() <= kMaxIntegerDigits;
}

// ---------------------------------------------------------------------------
// Canonical text.

Result<std::string> read_digit_run(std::string_view input, std::string_view run) {
  // An underscore is dropped only between two digits: "1_000" gives "1000", while "_1", "1_" and
  // "1__0" fail. `input` serves the error message, which quotes the whole text and not just this
  // run.
  std::string out;
  out.reserve(run.size());
  for (size_t i = 0; i < run.size(); ++i) {
    char c = run[i];
    if (is_digit(c)) {
      out += c;
    } else if (c == '_' && i > 0 && i + 1 < run.size() && is_digit(run[i - 1]) &&
               is_digit(run[i + 1])) {
      continue;
    } else {
      return std::unexpected(invalid_text(input));
    }
  }
  return out;
}

// Reads signs, underscores, exponents and the special words, and writes plain digits. The number
// of fraction digits is part of the value's form and is kept: "1.50" stays "1.50", and "1.50e1"
// becomes "15.0".
Result<std::string> canonical_numeric_text(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // The longest special word, "-infinity", has 9 characters, so longer input skips the lowercase
  // copy.
  if (trimmed.size() <= 9) {
    std::string lower = ascii_lower(trimmed);
    if (lower == "nan" || lower == "+nan" || lower == "-nan") return std::string("NaN");
    if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity") {
      return std::string("Infinity");
    }
    if (lower == "-inf" || lower == "-infinity") return std::string("-Infinity");
  }
  std::string_view t = trimmed;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int64_t exponent = 0;
  size_t e = t.find_first_of("eE");
  if (e != std::string_view::npos) {
    auto r = read_exponent(trimmed, t.substr(e + 1));
    if (!r) return std::unexpected(std::move(r.error()));
    exponent = *r;
    t = t.substr(0, e);
  }
  size_t dot = t.find('.');
  std::string int_storage, frac_storage;
  auto integer = digit_run(trimmed, t.substr(0, dot), int_storage);
  if (!integer) return std::unexpected(std::move(integer.error()));
  std::string_view fraction_run =
      dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
  auto fraction = digit_run(trimmed, fraction_run, frac_storage);
  if (!fraction) return std::unexpected(std::move(fraction.error()));
  // One side of the point may be empty, as in "5." or ".5", but not both; this also catches empty
  // input and a lone sign.
  if (integer->empty() && fraction->empty()) return std::unexpected(invalid_text(trimmed));
  // Bounding the exponent here keeps the sum for `point` below from overflowing.
  if (exponent > kMaxInputExponent || exponent < -kMaxInputExponent) {
    return std::unexpected(overflow());
  }

  // D = integer digits then fraction digits; the point stands after
  // `point` digits of D (which may lie outside D on either side).
  const int64_t n = static_cast<int64_t>(integer->size() + fraction->size());
  // For "12.5e-4", D is 125 and point is -4 + 2 = -2, giving "0.00125"; for "12.5e1" point is 3,
  // giving "125".
  const int64_t point = exponent + static_cast<int64_t>(integer->size());
  // Positions outside D read as '0'. This supplies both the zeros between the point and D and
  // those that pad an integer past the end of D.
  auto digit_at = [&](int64_t i) -> char {
    if (i < 0 || i >= n) return '0';
    size_t u = static_cast<size_t>(i);
    return u < integer->size() ? (*integer)[u] : (*fraction)[u - integer->size()];
  };
  // Integer text: D[0, point) without leading zeros, padded with zeros
  // past the end of D.
  // (Past the end of D the integer text is all zeros, so a D without a
  // nonzero digit before the point gives an empty integer text.)
  const int64_t in_d = std::min(point, n);
  // For "0.5e3", D is 05 and point is 4; the scan stops at first = 1, so int_len is 3 and the text
  // is "500".
  int64_t first = 0;
  while (first < in_d && digit_at(first) == '0') ++first;
  const int64_t int_len = first < in_d ? point - first : 0;
  const int64_t frac_len =
      point < n ? n - std::max<int64_t>(point, 0) + std::max<int64_t>(-point, 0) : 0;
  // Both lengths are checked before the output is built, so a short input with a large exponent
  // cannot ask for a huge string.
  if (frac_len > static_cast<int64_t>(kMaxFractionDigits) ||
      int_len > static_cast<int64_t>(kMaxIntegerDigits)) {
    return std::unexpected(overflow());
  }
  // Needed to drop the minus from zero: "-0.00" becomes "0.00".
  bool nonzero = false;
  for (int64_t i = 0; i < n && !nonzero; ++i) nonzero = digit_at(i) != '0';

  std::string out;
  out.reserve(static_cast<size_t>(int_len + frac_len + 3));
  if (negative && nonzero) out += '-';
  if (int_len == 0) {
    out += '0';
  } else {
    for (int64_t i = first; i < point; ++i) out += digit_at(i);
  }
  if (frac_len > 0) {
    out += '.';
    // A negative point starts the loop before D, where digit_at yields the leading fraction zeros.
    for (int64_t i = point < 0 ? point : std::max<int64_t>(point, 0); i < n; ++i) {
      out += digit_at(i);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Plain text of exponent forms.

std::string plain_numeric_text(std::string_view text) {
  // Text that cannot be expanded, through a malformed exponent, one out of range or a mantissa
  // with other characters, is returned as it came; there is no error result.
  size_t e = text.find_first_of("eE");
  if (e == std::string_view::npos) return std::string(text);
  std::string_view exp_text = text.substr(e + 1);
  int32_t exponent = 0;
  {
    std::string_view digits = exp_text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty() || !all_digits(digits)) return std::string(text);
    int64_t v = 0;
    for (char c : digits) {
      v = v * 10 + (c - '0');
      // Leaves the loop before the 64-bit sum could overflow. 2^31 itself passes, since it is
      // valid once negated.
      if (v > static_cast<int64_t>(INT32_MAX) + 1) return std::string(text);
    }
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return std::string(text);
    exponent = static_cast<int32_t>(v);
  }
  // Expansions far beyond any numeric value would only exhaust memory:
  // such texts are left as they are.
  if (exponent > kMaxInputExponent || exponent < -kMaxInputExponent) return std::string(text);
  std::string_view mantissa = text.substr(0, e);
  std::string sign;
  if (!mantissa.empty() && mantissa[0] == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  } else if (!mantissa.empty() && mantissa[0] == '+') {
    mantissa.remove_prefix(1);
  }
  size_t dot = mantissa.find('.');
  std::string_view integer = mantissa.substr(0, dot);
  std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  if (!all_digits(integer) || !all_digits(fraction)) return std::string(text);
  std::string d;
  int64_t point = exponent + static_cast<int64_t>(integer.size());
  // Makes room for one integer zero and the zeros after the point. "5E-3" has point -2, so three
  // zeros go in front, d becomes "0005", and the split after one digit gives "0.005".
  if (point < 1) {
    d.assign(static_cast<size_t>(1 - point), '0');
    point = 1;
  }
  d.append(integer).append(fraction);
  // Pads an integer whose digits end before the point: "1.25E+4" has point 5, so "125" becomes
  // "12500".
  if (static_cast<int64_t>(d.size()) < point) d.append(static_cast<size_t>(point) - d.size(), '0');
  std::string_view int_part = std::string_view(d).substr(0, static_cast<size_t>(point));
  std::string_view frac_part = std::string_view(d).substr(static_cast<size_t>(point));
  if (!frac_part.empty()) return sign + std::string(int_part) + "." + std::string(frac_part);
  // Zero with a positive exponent would otherwise print a row of zeros: "0E+3" gives "0". A minus
  // sign is kept here, unlike in canonical_numeric_text.
  if (std::all_of(d.begin(), d.end(), [](char c) { return c == '0'; })) return sign + "0";
  return sign + std::string(int_part);
}

// ---------------------------------------------------------------------------
// Stored form.

std::optional<std::string> numeric_text(const BsonValue& value) {
  // Undoes both stored forms of numeric_bson: the marker document gives its text field unchanged,
  // and a Decimal128 is written without an exponent. Other values, plain doubles and integers
  // among them, give nothing.
  if (const auto* doc = value.get_if<BsonDocument>()) {
    const BsonValue* n = doc->get(kNumericField);
    if (n != nullptr && n->is_string()) return n->as_string();
    return std::nullopt;
  }
  if (value.is_decimal()) return plain_numeric_text(value.as_decimal().to_string());
  return std::nullopt;
}

// Keys are meant to be compared as plain strings. The first character is the class: 0 for
// -Infinity, 1 negative, 2 zero, 3 positive, 4 Infinity, 5 NaN and unreadable text. Then come the
// biased weight and the significant digits: "123.4" gives "3", "1000003", "1234", and "0.05" gives
// "3", "0999999", "5".
std::string numeric_sort_key(std::string_view text) {
  if (text.empty() || text == "NaN") return "5";
  if (text == "Infinity") return "4";
  if (text == "-Infinity") return "0";
  bool negative = text[0] == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty() || !digits_or_points(text)) return "5";
  size_t dot = text.find('.');
  std::string_view integer = strip_leading_zeros(text.substr(0, dot));
  std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (integer.empty() && (fraction.empty() || strip_leading_zeros(fraction).empty())) return "2";
  // D = integer then fraction; t leading zeros of D lie in the fraction
  // only when the integer part is empty.
  size_t t = integer.empty() ? leading_zeros(fraction) : 0;
  std::string significant;
  significant.reserve(integer.size() + fraction.size());
  significant.append(integer).append(fraction.substr(integer.empty() ? t : 0));
  // Without this 1.5 and 1.50 would get different keys although they are equal.
  significant.erase(strip_trailing_zeros(significant).size());
  int64_t weight = static_cast<int64_t>(integer.size()) - static_cast<int64_t>(t) + kSortKeyBias;
  char wbuf[16];
  auto r = std::to_chars(wbuf, wbuf + sizeof wbuf, weight);
  std::string w(wbuf, r.ptr);
  // The weight must have a fixed width, or 999999 would sort after 1000000.
  if (w.size() < 7) w.insert(0, 7 - w.size(), '0');
  std::string key;
  key.reserve(w.size() + significant.size() + 2);
  if (!negative) {
    key += '3';
    key += w;
    key += significant;
    return key;
  }
  // 105 is '0' + '9', so each digit maps to 9 minus itself, which reverses the order for negative
  // numbers.
  auto complement = [](char c) { return static_cast<char>(105 - c); };
  key += '1';
  for (char c : w) key += complement(c);
  for (char c : significant) key += complement(c);
  // '~' sorts after every digit, so of two negatives where one's digits begin the other's, the
  // shorter is greater. -1.2 ends in "87~" and -1.25 in "874~", which puts -1.25 first.
  key += '~';
  return key;
}

// Prefers a Decimal128 and falls back to a document holding the text and its sort key when the
// number does not fit or its text would not survive the round trip.
BsonValue numeric_bson(std::string_view text) {
  auto marker = [&]() -> BsonValue {
    BsonDocument doc;
    doc.append(std::string(kNumericField), std::string(text));
    doc.append(std::string(kNumkeyField), numeric_sort_key(text));
    return doc;
  };
  // Words such as NaN and Infinity have no coefficient to encode, so the Decimal128 parser handles
  // them.
  if (std::none_of(text.begin(), text.end(), is_digit)) {
    if (auto d = Decimal128::from_string(text)) return *d;
  }
  std::string_view t = text;
  bool negative = !t.empty() && t[0] == '-';
  if (negative) t.remove_prefix(1);
  if (t.empty() || !digits_or_points(t)) return marker();
  size_t dot = t.find('.');
  std::string_view integer = strip_leading_zeros(t.substr(0, dot));
  std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
  // D = integer then fraction, without its leading zeros.
  std::string_view coefficient;
  std::string storage;
  if (integer.empty()) {
    coefficient = strip_leading_zeros(fraction);
  } else if (fraction.empty()) {
    coefficient = integer;
  } else {
    storage.reserve(integer.size() + fraction.size());
    storage.append(integer).append(fraction);
    coefficient = storage;
  }
  int64_t exponent = 0;
  // With a fraction, the exponent records its length, so "1.50" becomes 150 with exponent -2 and
  // keeps its trailing zero. Without one, trailing zeros move into the exponent: "1200" becomes 12
  // with exponent 2, which lets long round integers fit in 34 digits.
  if (!fraction.empty()) {
    exponent = -static_cast<int64_t>(fraction.size());
  } else {
    std::string_view kept = strip_trailing_zeros(coefficient);
    exponent = static_cast<int64_t>(coefficient.size() - kept.size());
    coefficient = kept;
  }
  // These bounds are also what encode_decimal128 requires of its arguments, and 34 digits fit the
  // 128-bit accumulator below.
  if (coefficient.size() > 34 || exponent < -6176 || exponent > 6111) return marker();
  // Every remaining character is a digit (a second "." would have failed
  // the coefficient check only by length, so test again).
  if (!all_digits(coefficient)) return marker();
  unsigned __int128 c = 0;
  for (char ch : coefficient) c = c * 10 + static_cast<unsigned>(ch - '0');
  Decimal128 d = encode_decimal128(negative, c, static_cast<int32_t>(exponent));
  // Canonical texts always come back unchanged; anything else must be
  // checked by writing the Decimal128 out again.
  if (canonical_shape(text)) return d;
  // "007" would come back as "7", so it is stored as a marker that keeps the original text.
  auto back = numeric_text(BsonValue(d));
  if (back && *back == text) return d;
  return marker();
}

// ---------------------------------------------------------------------------
// Negation, doubles, comparison.

Result<BsonValue> negate_numeric_text(std::string_view text) {
  // Canonicalising first means that a minus can only stand at the front, and that input such as
  // "+5" or "1e3" is negated by editing one character.
  auto c = canonical_numeric_text(text);
  if (!c) return std::unexpected(Error::parse(std::string(kCannotNegate) + std::string(text)));
  std::string negated;
  if (!c->empty() && (*c)[0] == '-') {
    negated = c->substr(1);
  } else if (*c == "NaN") {
    negated = *c;
  } else {
    negated = "-" + *c;
  }
  // The second pass removes the minus just put on a zero: "0.00" becomes "-0.00" and then "0.00"
  // again.
  auto again = canonical_numeric_text(negated);
  if (!again) return std::unexpected(std::move(again.error()));
  return numeric_bson(*again);
}

std::optional<double> numeric_text_to_f64(std::string_view text) {
  auto c = canonical_numeric_text(text);
  if (!c) return std::nullopt;
  if (*c == "NaN") return std::nan("");
  if (*c == "Infinity") return HUGE_VAL;
  if (*c == "-Infinity") return -HUGE_VAL;
  const char* begin = c->data();
  const char* end = begin + c->size();
  bool negative = *begin == '-';
  double v = 0;
  auto r = std::from_chars(begin, end, v);
  if (r.ec == std::errc::result_out_of_range) {
    // Canonical texts have no exponent: an integer part other than 0
    // means the value is too large, else too small.
    std::string_view digits(begin + (negative ? 1 : 0), end);
    // The sign is skipped first, so a tiny negative value gives -0.0 and a huge one -HUGE_VAL.
    v = digits.starts_with("0") ? 0.0 : HUGE_VAL;
    return negative ? -v : v;
  }
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

// The numbers are ranks for compare_decimal_text: -Infinity is -1, Infinity 1 and NaN 2, so NaN
// sorts above Infinity and equals itself.
std::optional<int> special_numeric_class(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.size() > 9) return std::nullopt;
  std::string lower = ascii_lower(t);
  if (lower == "nan") return 2;
  if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity") return 1;
  if (lower == "-inf" || lower == "-infinity") return -1;
  return std::nullopt;
}

// Reduces equal values to equal parts: "007.50" gives "7" and "5", and zero leaves both parts
// empty. Exponent forms and the special words give nothing.
std::optional<SplitDecimal> split_decimal_text(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.empty()) return std::nullopt;
  SplitDecimal out;
  if (t[0] == '+' || t[0] == '-') {
    out.negative = t[0] == '-';
    t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
  }
  if (!digits_or_points(t)) return std::nullopt;
  size_t dot = t.find('.');
  out.integer = strip_leading_zeros(t.substr(0, dot));
  if (dot != std::string_view::npos) out.fraction = strip_trailing_zeros(t.substr(dot + 1));
  return out;
}

std::optional<std::strong_ordering> compare_decimal_text(std::string_view a, std::string_view b) {
  auto ca = special_numeric_class(a);
  auto cb = special_numeric_class(b);
  if (ca && cb) return *ca <=> *cb;
  // A special word lies outside all finite numbers, so the other text is not examined; 1 and 2
  // both rank above it.
  if (ca) return *ca < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  if (cb) return *cb < 0 ? std::strong_ordering::greater : std::strong_ordering::less;
  auto sa = split_decimal_text(a);
  auto sb = split_decimal_text(b);
  if (!sa || !sb) return std::nullopt;
  // A minus on zero is ignored, so "-0.0" equals "0".
  bool neg_a = sa->negative && !(sa->integer.empty() && sa->fraction.empty());
  bool neg_b = sb->negative && !(sb->integer.empty() && sb->fraction.empty());
  if (neg_a != neg_b) return neg_a ? std::strong_ordering::less : std::strong_ordering::greater;
  // With leading zeros gone, the longer integer part is the larger; equal lengths compare digit by
  // digit as strings.
  std::strong_ordering magnitude = sa->integer.size() <=> sb->integer.size();
  if (magnitude == 0) magnitude = sa->integer.compare(sb->integer) <=> 0;
  if (magnitude == 0) {
    size_t len = std::max(sa->fraction.size(), sb->fraction.size());
    // Fractions compare as strings once they are equally long: .5 against .25 becomes "50" against
    // "25".
    sa->fraction.resize(len, '0');
    sb->fraction.resize(len, '0');
    magnitude = sa->fraction.compare(sb->fraction) <=> 0;
  }
  // Between two negatives the larger magnitude is the smaller number, so the ordering is reversed.
  if (neg_a) return 0 <=> magnitude;
  return magnitude;
}

// Flips the sign in the text form and parses it again. Should the new text not parse, the value
// comes back unchanged.
Decimal128 negate_decimal128(const Decimal128& d) {
  std::string t = d.to_string();
  if (!t.empty() && t[0] == '-') {
    t.erase(0, 1);
  } else {
    t.insert(0, "-");
  }
  auto back = Decimal128::from_string(t);
  return back ? *back : d;
}

// ---------------------------------------------------------------------------
// Dec.

std::optional<Dec> Dec::parse(std::string_view text) {
  // Invalid text, values over the digit limits and the special words all give nothing, so a caller
  // cannot tell them apart.
  auto c = canonical_numeric_text(text);
  if (!c) return std::nullopt;
  return dec_from_canonical(*c);
}

std::string Dec::render() const {
  std::string out;
  if (mantissa_.sign() < 0) out += '-';
  if (scale_ == 0) {
    mantissa_.append_magnitude(out);
    return out;
  }
  // Marks where the digits begin, so that the zeros below go after the minus sign.
  size_t start = out.size();
  mantissa_.append_magnitude(out);
  size_t digits = out.size() - start;
  // Ensures a digit before the point: mantissa 5 with scale 3 becomes "0005", and the point goes
  // in after the first digit, giving "0.005".
  if (digits <= scale_) {
    out.insert(start, scale_ + 1 - digits, '0');
    digits = scale_ + 1;
  }
  out.insert(start + digits - scale_, 1, '.');
  return out;
}

// Views the number in groups of four digits counted from the point, and returns the power of 10000
// of the first nonzero group together with that group's value. Zero gives {0, 0}.
std::pair<int64_t, int64_t> Dec::weight_and_first_group() const {
  if (mantissa_.is_zero()) return {0, 0};
  std::string m;
  mantissa_.append_magnitude(m);
  const int64_t len = static_cast<int64_t>(m.size());
  const int64_t scale = scale_;
  auto group_value = [](std::string_view g) {
    int64_t v = 0;
    // Positions missing on the right count as zeros, so a fraction that starts with "5" has the
    // group 5000.
    for (size_t i = 0; i < 4; ++i) v = v * 10 + (i < g.size() ? g[i] - '0' : 0);
    return v;
  };
  if (len > scale) {
    // n is the count of integer digits, and the first group holds the 1 to 4 digits left over. For
    // 12345.6, n is 5, the weight 1 and the first group "1", giving {1, 1}.
    int64_t n = len - scale;
    int64_t weight = (n - 1) / 4;
    std::string_view first = std::string_view(m).substr(0, static_cast<size_t>(n - 4 * weight));
    int64_t v = 0;
    for (char c : first) v = v * 10 + (c - '0');
    return {weight, v};
  }
  // Below 1: z zeros stand between the point and the digits of m.
  int64_t z = scale - len;
  // j groups consist of zeros alone and are skipped. For 0.00056, z is 3 and j is 0; the group is
  // "000" plus "5", giving {-1, 5}.
  int64_t j = z / 4;
  std::string group(static_cast<size_t>(z - 4 * j), '0');
  group.append(std::string_view(m).substr(0, static_cast<size_t>(4 - (z - 4 * j))));
  return {-(j + 1), group_value(group)};
}

}  // namespace morvalen_pgplan::numeric
