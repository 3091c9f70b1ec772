// Numeric texts: the canonical form, the stored form with its sort key,
// comparison, negation and conversion to double, and the exact decimal.
#include "morvalen_pgplan/numeric.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "morvalen_core/decimal_digits.h"
#include "morvalen_pgplan/white_space.h"
#include "numeric_internal.h"

namespace morvalen_pgplan::numeric {
namespace {

constexpr std::string_view kInvalidPrefix = "invalid input syntax for type numeric: \"";
constexpr std::string_view kOverflow = "value overflows numeric format";
constexpr std::string_view kCannotNegate = "cannot negate numeric ";
// Added to a decimal weight so that the number in a sort key is not negative. finite_sort_key
// writes it with at least 7 digits, which lets keys compare as text: weight -1 becomes 0999999 and
// weight 3 becomes 1000003.
constexpr int64_t kSortKeyBias = 1000000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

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
  // The signs are taken in this order, so "+-5" reads as -5 while "-+5" is refused.
  if (!e.empty() && e[0] == '+') e.remove_prefix(1);
  if (!e.empty() && e[0] == '-') {
    negative = true;
    e.remove_prefix(1);
  }
  if (e.empty() || !all_digits(e)) return std::unexpected(invalid_text(trimmed));
  uint64_t magnitude = 0;
  // This is 2^63, the magnitude of INT64_MIN. It is accepted after a minus sign and refused
  // without one once the loop is done.
  constexpr uint64_t kLimit = static_cast<uint64_t>(INT64_MAX) + 1;
  for (char c : e) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests whether magnitude * 10 + d would pass the limit, without computing a product that
    // could wrap.
    if (magnitude > (kLimit - d) / 10) return std::unexpected(overflow());
    magnitude = magnitude * 10 + d;
  }
  if (!negative && magnitude == kLimit) return std::unexpected(overflow());
  // The negation is done on the unsigned value, where 2^63 wraps to itself and converts to
  // INT64_MIN. Negating it as a signed number would overflow.
  return negative ? static_cast<int64_t>(-magnitude) : static_cast<int64_t>(magnitude);
}

// A digit run as a view: the run itself when it has no underscore, else
// the digits copied into `storage`.
Result<std::string_view> digit_run(std::string_view trimmed, std::string_view run,
                                   std::string& storage) {
  // The result points into run or into storage, so both must outlive it and storage must not
  // change meanwhile. An empty run counts as all digits and comes back empty.
  if (all_digits(run)) return run;
  auto r = read_digit_run(trimmed, run);
  if (!r) return std::unexpected(std::move(r.error()));
  storage = std::move(*r);
  return std::string_view(storage);
}

// A plain decimal in one pass: "-"?, digits, optionally "." and digits.
struct PlainParts {
  bool negative = false;
  bool has_point = false;
  std::string_view integer;
  std::string_view fraction;
};

// Splits without judging the shape, and the parts are views into t. "12." has a point and an empty
// fraction, ".5" an empty integer. "" and "-" succeed with both parts empty, so callers must test
// for that. A "+", an exponent or a name gives nullopt.
std::optional<PlainParts> split_plain(std::string_view t) {
  PlainParts p;
  if (!t.empty() && t[0] == '-') {
    p.negative = true;
    t.remove_prefix(1);
  }
  size_t i = 0;
  while (i < t.size() && is_digit(t[i])) ++i;
  p.integer = t.substr(0, i);
  if (i == t.size()) return p;
  if (t[i] != '.') return std::nullopt;
  p.has_point = true;
  size_t j = i + 1;
  while (j < t.size() && is_digit(t[j])) ++j;
  if (j != t.size()) return std::nullopt;
  p.fraction = t.substr(i + 1);
  return p;
}

// The canonical shape: integer digits without superfluous leading zeros,
// a point only with fraction digits, no "-" on zero.
bool canonical_shape(const PlainParts& p) {
  // "0" and "0.50" pass, while "007" and ".5" do not. Trailing zeros in the fraction are part of
  // the canonical form because they carry the scale.
  if (p.integer.empty() || (p.integer.size() > 1 && p.integer[0] == '0')) return false;
  if (p.has_point && p.fraction.empty()) return false;
  if (p.negative && p.integer == "0" &&
      p.fraction.find_first_not_of('0') == std::string_view::npos) {
    return false;
  }
  return true;
}

// Joins both digit runs into one integer and takes the length of the fraction as the scale:
// "12.50" becomes mantissa 1250 with scale 2.
std::optional<Dec> dec_from_parts(const PlainParts& p) {
  // The scale is stored in 32 bits, so the cast at the end would cut a longer length.
  if (p.fraction.size() >= (uint64_t{1} << 32)) return std::nullopt;
  std::string_view integer = strip_leading_zeros(p.integer);
  std::optional<BigInt> m;
  if (integer.empty() && p.fraction.empty()) {
    // Both stripped runs are empty for a zero such as "000" and also for a text without digits.
    // The unstripped p.integer tells the two apart.
    if (p.integer.empty() && !p.has_point) return std::nullopt;  // "" or "-"
    m.emplace();
  } else {
    m = BigInt::from_digits(integer, p.fraction);
  }
  if (!m) return std::nullopt;
  if (p.negative) m->negate();
  return Dec(std::move(*m), static_cast<uint32_t>(p.fraction.size()));
}

}  // namespace

// ---------------------------------------------------------------------------
// Internal helpers shared with the arithmetic.

Decimal128 encode_decimal128(bool negative, unsigned __int128 coefficient, int32_t exponent) {
  // Packs the sign into bit 63, the exponent plus 6176 from bit 49 upwards and the coefficient
  // below that. Nothing is checked here: the coefficient must be below 10^34, which is under
  // 2^113, and the exponent between -6176 and 6111. Otherwise the fields would run into each
  // other.
  Decimal128 d;
  d.low = static_cast<uint64_t>(coefficient);
  d.high = static_cast<uint64_t>(coefficient >> 64) |
           (static_cast<uint64_t>(exponent + 6176) << 49) | (negative ? (1ULL << 63) : 0ULL);
  return d;
}

// Expects canonical text and skips the shape and length checks that canonical_dec makes. "NaN" and
// the infinities give nullopt, because split_plain refuses letters.
std::optional<Dec> dec_from_canonical(std::string_view c) {
  auto p = split_plain(c);
  if (!p) return std::nullopt;
  return dec_from_parts(*p);
}

// Reads text that is canonical already and within the digit limits, without building a new string
// first. A nullopt does not mean that the text is invalid: "1e3" is refused here but can be read
// by Dec::parse.
std::optional<Dec> canonical_dec(std::string_view text) {
  auto p = split_plain(text);
  if (!p || !canonical_shape(*p)) return std::nullopt;
  if (p->integer.size() > kMaxIntegerDigits || p->fraction.size() > kMaxFractionDigits) {
    return std::nullopt;
  }
  return dec_from_parts(*p);
}

// Adds one to a string of decimal digits. "199" becomes "200". "999" turns into zeros and then
// gains a leading 1, so the string can grow by one character and a caller that tracks a point
// position must allow for that.
void increment_digits(std::string& digits) {
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  std::string carried;
  carried.reserve(digits.size() + 1);
  carried += '1';
  carried += digits;
  digits.swap(carried);
}

bool within_digit_limits(const Dec& d) {
  if (d.scale() > kMaxFractionDigits) return false;
  auto fits = [&](size_t digits) {
    // Mantissa 12345 with scale 2 has 5 - 2 = 3 integer digits. The first test handles values
    // below 1, where the unsigned subtraction would wrap.
    return digits <= d.scale() || digits - d.scale() <= kMaxIntegerDigits;
  };
  // The cheap bound settles all but the values at the very limit.
  return fits(d.mantissa().digit_count_bound()) || fits(d.mantissa().digit_count());
}

// ---------------------------------------------------------------------------
// Canonical text.

Result<std::string> read_digit_run(std::string_view input, std::string_view run) {
  std::string out;
  out.reserve(run.size());
  for (size_t i = 0; i < run.size(); ++i) {
    char c = run[i];
    if (is_digit(c)) {
      out += c;
    } else if (c == '_' && i > 0 && i + 1 < run.size() && is_digit(run[i - 1]) &&
               is_digit(run[i + 1])) {
      // An underscore needs a digit on both sides: "1_000" gives "1000", while "_1", "1_" and
      // "1__0" are refused.
      continue;
    } else {
      return std::unexpected(invalid_text(input));
    }
  }
  return out;
}

// Reads a plain 64-bit integer. A leading "+", white space, a point or a value out of range gives
// nullopt. The sign is parsed together with the digits, so the smallest int64 value is read as
// well.
std::optional<int64_t> integer_literal_value(std::string_view text) {
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Gives special names one spelling, resolves underscores and exponents, and drops superfluous
// leading zeros and the sign of zero. Fraction zeros stay: "+007.50" becomes "7.50" and "1.50e1"
// becomes "15.0".
Result<std::string> canonical_numeric_text(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // The longest accepted name, "+infinity", has 9 characters, so longer texts skip the lower-case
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
    // The whole trimmed text goes along because the error message quotes it.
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
  if (integer->empty() && fraction->empty()) return std::unexpected(invalid_text(trimmed));
  // This follows the digit checks, so a malformed mantissa is reported as a syntax error even when
  // the exponent passes this limit too. The limit also bounds the exponent before it enters the
  // sums below.
  if (exponent > kMaxInputExponent || exponent < -kMaxInputExponent) {
    return std::unexpected(overflow());
  }

  // D = integer digits then fraction digits; the point stands after
  // `point` digits of D (which may lie outside D on either side).
  const int64_t n = static_cast<int64_t>(integer->size() + fraction->size());
  const int64_t point = exponent + static_cast<int64_t>(integer->size());
  // Positions outside D read as zero, which supplies the padding on both sides.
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
  int64_t first = 0;
  while (first < in_d && digit_at(first) == '0') ++first;
  // For "12.5e1", D is "125" and point is 3: three integer digits, no fraction, "125". For
  // "12.5e-3", point is -1: no integer digits and a fraction of 3 + 1 = 4 digits, "0.0125".
  const int64_t int_len = first < in_d ? point - first : 0;
  const int64_t frac_len =
      point < n ? n - std::max<int64_t>(point, 0) + std::max<int64_t>(-point, 0) : 0;
  // The lengths are checked before the text is built, so a short input with a large exponent
  // cannot cause a huge allocation.
  if (frac_len > static_cast<int64_t>(kMaxFractionDigits) ||
      int_len > static_cast<int64_t>(kMaxIntegerDigits)) {
    return std::unexpected(overflow());
  }
  bool nonzero = false;
  // Decides whether a minus sign may be written: "-0.00" becomes "0.00".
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
    // With a negative point the loop starts before D, and digit_at supplies the zeros that follow
    // the decimal point.
    for (int64_t i = point < 0 ? point : std::max<int64_t>(point, 0); i < n; ++i) {
      out += digit_at(i);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Plain text of exponent forms.

std::string plain_numeric_text(std::string_view text) {
  // Text without an exponent comes back as it is, which includes "NaN" and "Infinity". The same
  // holds for exponent forms that cannot be read, so this function reports no errors.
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
      // Lets 2^31 through, because the range test after the sign accepts it as INT32_MIN. Leaving
      // the loop here also keeps v from overflowing on a long run of digits.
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
  // "1.5E-7" has point -6, so seven zeros go in front and point becomes 1. The result is
  // "0.00000015".
  if (point < 1) {
    d.assign(static_cast<size_t>(1 - point), '0');
    point = 1;
  }
  d.append(integer).append(fraction);
  // "1E+3" has point 4, so "1" is filled up to "1000".
  if (static_cast<int64_t>(d.size()) < point) d.append(static_cast<size_t>(point) - d.size(), '0');
  std::string_view int_part = std::string_view(d).substr(0, static_cast<size_t>(point));
  std::string_view frac_part = std::string_view(d).substr(static_cast<size_t>(point));
  if (!frac_part.empty()) return sign + std::string(int_part) + "." + std::string(frac_part);
  // A zero such as "0E+3" would otherwise come out as "0000". The sign is kept, so "-0E+3" gives
  // "-0".
  if (std::all_of(d.begin(), d.end(), [](char c) { return c == '0'; })) return sign + "0";
  return sign + std::string(int_part);
}

// ---------------------------------------------------------------------------
// Stored form.

std::optional<std::string> numeric_text(const BsonValue& value) {
  // A numeric is held either as a document with its text in kNumericField or as a Decimal128, the
  // two forms numeric_bson_owned produces. The document's text is returned as written; a value of
  // another kind gives nullopt.
  if (const auto* doc = value.get_if<BsonDocument>()) {
    const BsonValue* n = doc->get(kNumericField);
    if (n != nullptr && n->is_string()) return n->as_string();
    return std::nullopt;
  }
  if (value.is_decimal()) return plain_numeric_text(value.as_decimal().to_string());
  return std::nullopt;
}

namespace {

// The sort key of a finite value from its digits: integer digits without
// leading zeros and the fraction digits as written.
std::string finite_sort_key(bool negative, std::string_view integer, std::string_view fraction) {
  // The first character ranks the class: 0 for -Infinity, 1 negative, 2 zero, 3 positive, 4
  // Infinity, 5 NaN. For nonzero finite values the biased weight and the significant digits
  // follow. 123.45 gives 3, 1000003, 12345, and 0.05 gives 3, 0999999, 5.
  if (integer.empty() && fraction.find_first_not_of('0') == std::string_view::npos) return "2";
  // D = integer then fraction; t leading zeros of D lie in the fraction
  // only when the integer part is empty.
  size_t t = integer.empty() ? leading_zeros(fraction) : 0;
  // The significant digits: D without its leading and trailing zeros.
  std::string_view high = integer;
  std::string_view low = strip_trailing_zeros(fraction.substr(integer.empty() ? t : 0));
  // Zeros at the end of the integer part may go when no fraction digit follows: 100 keeps "1", but
  // 100.5 keeps "1005". The weight still records the size, and 1.5 and 1.50 share one key.
  if (low.empty()) high = strip_trailing_zeros(high);
  int64_t weight = static_cast<int64_t>(integer.size()) - static_cast<int64_t>(t) + kSortKeyBias;
  char wbuf[24];
  auto r = std::to_chars(wbuf, wbuf + sizeof wbuf, weight);
  const size_t wlen = static_cast<size_t>(r.ptr - wbuf);
  std::string key;
  key.reserve(1 + std::max<size_t>(wlen, 7) + high.size() + low.size() + 1);
  key += negative ? '1' : '3';
  const size_t body = key.size();
  if (wlen < 7) key.append(7 - wlen, '0');
  key.append(wbuf, wlen);
  key.append(high).append(low);
  if (negative) {
    // Complemented digits: each digit d becomes 9 - d.
    for (size_t i = body; i < key.size(); ++i) key[i] = static_cast<char>(105 - key[i]);
    // "~" sorts after the digits, so where one negative number's digits begin another's, the
    // shorter ranks higher. The digits of -1.2 end in "87~" and those of -1.23 in "876~", which
    // puts -1.23 first.
    key += '~';
  }
  return key;
}

}  // namespace

std::string numeric_sort_key(std::string_view text) {
  if (text.empty() || text == "NaN") return "5";
  if (text == "Infinity") return "4";
  if (text == "-Infinity") return "0";
  bool negative = text[0] == '-';
  if (negative) text.remove_prefix(1);
  // Text with other characters shares the key of NaN and sorts with it at the end, without an
  // error.
  if (text.empty() || !digits_or_points(text)) return "5";
  size_t dot = text.find('.');
  std::string_view integer = strip_leading_zeros(text.substr(0, dot));
  std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  return finite_sort_key(negative, integer, fraction);
}

std::string decimal_plain_text(const Decimal128& d) {
  // A finite value in the plain form of its text: no exponent (at most 0),
  // and not so small that the text would use one. Anything else goes the
  // long way, through its text.
  const bool large_form = ((d.high >> 61) & 3) == 3;
  // Reads the fields back from the places where encode_decimal128 puts them. With large_form set
  // they lie elsewhere, or the value is an infinity or NaN, so the test below sends such values
  // through their text.
  const int64_t exponent = static_cast<int64_t>((d.high >> 49) & 0x3FFF) - 6176;
  const unsigned __int128 coefficient =
      (static_cast<unsigned __int128>(d.high & 0x1FFFFFFFFFFFFULL) << 64) | d.low;
  constexpr unsigned __int128 kNineteenDigits = 10000000000000000000ULL;
  // Past 34 digits a coefficient is not canonical and reads as 0.
  constexpr unsigned __int128 kMaxCoefficient = kNineteenDigits * 1000000000000000ULL - 1;
  if (large_form || coefficient == 0 || exponent > 0 || coefficient > kMaxCoefficient)
    return plain_numeric_text(d.to_string());
  char digits[40];
  const size_t n = morvalen_core::coefficient_digits_reversed(coefficient, digits);
  const auto count = static_cast<int64_t>(n);
  if (exponent + count - 1 < -6) return plain_numeric_text(d.to_string());
  // Written into one buffer (a sign, "0.", six zeros, 34 digits and a
  // point at most), then copied out once.
  char buf[48];
  size_t at = 0;
  if ((d.high >> 63) != 0) buf[at++] = '-';
  const int64_t point = count + exponent;  // digits before the point
  if (point <= 0) {
    buf[at++] = '0';
    buf[at++] = '.';
    for (int64_t i = point; i < 0; ++i) buf[at++] = '0';
  }
  // The digits are stored last to first, hence the backward loop. Coefficient 1234 with exponent
  // -2 has point 2, so "." follows "12". Coefficient 5 with exponent -3 has point -2: the block
  // above wrote "0.00" and the loop adds "5".
  for (size_t i = n; i-- > 0;) {
    buf[at++] = digits[i];
    // For an integer, point equals n, and without the exponent test the text would end in a point.
    if (exponent != 0 && static_cast<int64_t>(n - i) == point) buf[at++] = '.';
  }
  return std::string(buf, at);
}

BsonValue numeric_bson(std::string_view text) { return numeric_bson_owned(std::string(), text); }

BsonValue scaled_numeric_bson(bool negative, unsigned __int128 coefficient, int32_t scale) {
  // A text with a fraction keeps its digits as the coefficient and its
  // scale as the exponent; 34 digits or fewer always fit.
  constexpr unsigned __int128 kMaxCoefficient =
      static_cast<unsigned __int128>(10000000000000000ULL) * 10000000000000000ULL * 100 - 1;
  // Scale 0 takes the longer path, because numeric_bson moves trailing zeros into the exponent:
  // 1200 is encoded as 12 with exponent 2, just as when it is read from text. A zero coefficient
  // drops its sign.
  if (scale >= 1 && scale <= 6176 && coefficient <= kMaxCoefficient)
    return encode_decimal128(negative && coefficient != 0, coefficient, -scale);
  std::string digits;
  for (unsigned __int128 u = coefficient; u != 0; u /= 10)
    digits.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
  const auto places = static_cast<size_t>(std::max<int32_t>(scale, 0));
  // At least one digit must stand before the point. A coefficient of 0 leaves digits empty after
  // the loop, and this step supplies its "0".
  if (digits.size() <= places) digits.append(places + 1 - digits.size(), '0');
  std::reverse(digits.begin(), digits.end());
  if (places > 0) digits.insert(digits.size() - places, ".");
  if (negative && coefficient != 0) digits.insert(0, "-");
  return numeric_bson(digits);
}

BsonValue numeric_bson_owned(std::string owned, std::string_view text) {
  // From here text is a view into owned, so owned must stay unchanged until marker() moves it.
  if (!owned.empty()) text = owned;
  std::optional<PlainParts> p;
  auto marker = [&]() -> BsonValue {
    BsonDocument doc;
    doc.reserve(2);
    // The key is built before the append below moves owned away, since text and the parts in p may
    // point into it.
    std::string key =
        p && (!p->integer.empty() || p->has_point)
            ? finite_sort_key(p->negative, strip_leading_zeros(p->integer), p->fraction)
            : numeric_sort_key(text);
    doc.append(std::string(kNumericField), owned.empty() ? std::string(text) : std::move(owned));
    doc.append(std::string(kNumkeyField), std::move(key));
    return doc;
  };
  // Names such as "NaN" and "Infinity" have no digits and go to the Decimal128 parser. If that
  // refuses the text, the steps below decide.
  if (std::none_of(text.begin(), text.end(), is_digit)) {
    if (auto d = Decimal128::from_string(text)) return *d;
  }
  p = split_plain(text);
  if (!p || (p->integer.empty() && !p->has_point)) return marker();
  // The coefficient is D = integer then fraction without its leading
  // zeros; a text without fraction moves its trailing zeros into the
  // exponent instead.
  std::string_view high = strip_leading_zeros(p->integer);
  std::string_view low = p->fraction;
  if (high.empty()) low = strip_leading_zeros(low);
  // The written scale becomes the exponent, so "0.050" gives coefficient 50 with exponent -3 and
  // keeps its last zero. "1200" gives 12 with exponent 2.
  int64_t exponent = -static_cast<int64_t>(p->fraction.size());
  if (p->fraction.empty()) {
    std::string_view kept = strip_trailing_zeros(high);
    exponent = static_cast<int64_t>(high.size() - kept.size());
    high = kept;
  }
  // A value with more than 34 digits or an exponent outside the Decimal128 range is kept as a
  // document with its text and sort key.
  if (high.size() + low.size() > 34 || exponent < -6176 || exponent > 6111) return marker();
  // Up to 17 digits gather in a 64-bit chunk before a 128-bit multiplication is needed. With 20
  // digits one full chunk goes into c, then c is multiplied by 10 three times and the last three
  // digits are added.
  unsigned __int128 c = 0;
  uint64_t chunk = 0;
  int in_chunk = 0;
  for (std::string_view part : {high, low}) {
    for (char ch : part) {
      chunk = chunk * 10 + static_cast<uint64_t>(ch - '0');
      if (++in_chunk == 17) {
        c = c * 100000000000000000ULL + chunk;
        chunk = 0;
        in_chunk = 0;
      }
    }
  }
  for (int i = 0; i < in_chunk; ++i) c *= 10;
  c += chunk;
  Decimal128 d = encode_decimal128(p->negative, c, static_cast<int32_t>(exponent));
  // Canonical texts always come back unchanged; anything else must be
  // checked by writing the Decimal128 out again.
  if (canonical_shape(*p)) return d;
  // "007" would read back as "7", so it goes to marker(), which keeps the text as written.
  auto back = numeric_text(BsonValue(d));
  if (back && *back == text) return d;
  return marker();
}

// ---------------------------------------------------------------------------
// Negation, doubles, comparison.

Result<BsonValue> negate_numeric_text(std::string_view text) {
  auto c = canonical_numeric_text(text);
  // A failure to read the text, an overflow included, is reported with this one message.
  if (!c) return std::unexpected(Error::parse(std::string(kCannotNegate) + std::string(text)));
  std::string negated;
  if (!c->empty() && (*c)[0] == '-') {
    negated = c->substr(1);
  } else if (*c == "NaN") {
    negated = *c;
  } else {
    negated = "-" + *c;
  }
  // The second pass turns the "-0" made from "0" back into "0".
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
  // from_chars leaves v unmodified when the value is out of range, so the result is chosen here. A
  // tiny fraction gives zero and a huge integer gives infinity, both with the sign applied.
  if (r.ec == std::errc::result_out_of_range) {
    // Canonical texts have no exponent: an integer part other than 0
    // means the value is too large, else too small.
    std::string_view digits(begin + (negative ? 1 : 0), end);
    v = digits.starts_with("0") ? 0.0 : HUGE_VAL;
    return negative ? -v : v;
  }
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

// Ranks the special names as integers, so that -Infinity, Infinity and NaN compare in that order.
// nullopt covers ordinary numbers as well as unreadable text; compare_decimal_text leaves that
// distinction to split_decimal_text.
std::optional<int> special_numeric_class(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.size() > 9) return std::nullopt;
  std::string lower = ascii_lower(t);
  if (lower == "nan") return 2;
  if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity") return 1;
  if (lower == "-inf" || lower == "-infinity") return -1;
  return std::nullopt;
}

// Reduces a decimal to parts that are the same for equal values: "007.50" gives integer "7" and
// fraction "5", and zero leaves both empty. Exponents and underscores are refused.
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
  // Two NaNs compare equal here, and NaN ranks above Infinity.
  if (ca && cb) return *ca <=> *cb;
  if (ca) return *ca < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  if (cb) return *cb < 0 ? std::strong_ordering::greater : std::strong_ordering::less;
  auto sa = split_decimal_text(a);
  auto sb = split_decimal_text(b);
  if (!sa || !sb) return std::nullopt;
  // A zero does not count as negative, so "-0" equals "0".
  bool neg_a = sa->negative && !(sa->integer.empty() && sa->fraction.empty());
  bool neg_b = sb->negative && !(sb->integer.empty() && sb->fraction.empty());
  if (neg_a != neg_b) return neg_a ? std::strong_ordering::less : std::strong_ordering::greater;
  // Without leading zeros the longer integer is the larger, as with 100 and 99. At equal length
  // comparing the characters gives the numeric order.
  std::strong_ordering magnitude = sa->integer.size() <=> sb->integer.size();
  if (magnitude == 0) magnitude = sa->integer.compare(sb->integer) <=> 0;
  if (magnitude == 0) {
    // The shorter fraction is filled with zeros, so .5 against .45 compares as "50" against "45".
    size_t len = std::max(sa->fraction.size(), sb->fraction.size());
    sa->fraction.resize(len, '0');
    sb->fraction.resize(len, '0');
    magnitude = sa->fraction.compare(sb->fraction) <=> 0;
  }
  // Of two negative values the one with the larger magnitude is the smaller, so the result is
  // reversed.
  if (neg_a) return 0 <=> magnitude;
  return magnitude;
}

// Flips the sign through the text form. Unlike negate_numeric_text it makes no canonical pass that
// would remove the sign of a zero. If the new text cannot be read, d is returned unchanged.
Decimal128 negate_decimal128(const Decimal128& d) {
  const std::string t = d.to_string();
  std::string negated;
  if (!t.empty() && t[0] == '-') {
    negated = t.substr(1);
  } else {
    negated.reserve(t.size() + 1);
    negated += '-';
    negated += t;
  }
  auto back = Decimal128::from_string(negated);
  return back ? *back : d;
}

// ---------------------------------------------------------------------------
// Dec.

std::optional<Dec> Dec::parse(std::string_view text) {
  auto c = canonical_numeric_text(text);
  if (!c) return std::nullopt;
  // The canonical special names are refused at this step, so NaN and the infinities give nullopt
  // just as malformed text does.
  return dec_from_canonical(*c);
}

std::string Dec::render() const {
  std::string out;
  if (mantissa_.sign() < 0) out += '-';
  if (scale_ == 0) {
    mantissa_.append_magnitude(out);
    return out;
  }
  size_t start = out.size();
  mantissa_.append_magnitude(out);
  size_t digits = out.size() - start;
  if (digits <= scale_) {
    // Mantissa 5 with scale 3 is padded to "0005", and the point goes before the last three
    // digits: "0.005". Mantissa 12345 with scale 2 needs no padding and gives "123.45".
    out.insert(start, scale_ + 1 - digits, '0');
    digits = scale_ + 1;
  }
  out.insert(start + digits - scale_, 1, '.');
  return out;
}

// Views the magnitude as groups of four decimal digits aligned at the point, and returns the
// weight of the first nonzero group with its value. The sign plays no part. 12345.67 gives weight
// 1 and group 1, followed by 2345 at weight 0.
std::pair<int64_t, int64_t> Dec::weight_and_first_group() const {
  if (mantissa_.is_zero()) return {0, 0};
  std::string m;
  mantissa_.append_magnitude(m);
  const int64_t len = static_cast<int64_t>(m.size());
  const int64_t scale = scale_;
  auto group_value = [](std::string_view g) {
    int64_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v * 10 + (i < g.size() ? g[i] - '0' : 0);
    return v;
  };
  if (len > scale) {
    int64_t n = len - scale;
    int64_t weight = (n - 1) / 4;
    std::string_view first = std::string_view(m).substr(0, static_cast<size_t>(n - 4 * weight));
    int64_t v = 0;
    for (char c : first) v = v * 10 + (c - '0');
    return {weight, v};
  }
  // Below 1: z zeros stand between the point and the digits of m.
  int64_t z = scale - len;
  int64_t j = z / 4;
  // 0.00056 has z = 3 and j = 0, so three zeros and "5" form the group 0005 with weight -1. 0.5
  // has z = 0, and group_value fills its "5" on the right to 5000.
  std::string group(static_cast<size_t>(z - 4 * j), '0');
  group.append(std::string_view(m).substr(0, static_cast<size_t>(4 - (z - 4 * j))));
  return {-(j + 1), group_value(group)};
}

}  // namespace morvalen_pgplan::numeric
