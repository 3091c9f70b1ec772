// float8 text and box values.
#include "morvalen_pgplan/geo.h"

#include <charconv>
#include <cmath>

namespace morvalen_pgplan::geo {
namespace {

// Left open after the quote mark: syntax_error() appends the scanner's input and the closing
// quote.
constexpr std::string_view kBoxSyntax = "invalid input syntax for type box: \"";
// Begins with the closing quote of the token that number() puts in front of it.
constexpr std::string_view kFloat8Range = "\" is out of range for type double precision";
constexpr std::string_view kBoxField = "__box";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The decimal-number grammar of float8 input (after lower-casing): sign,
// digits with an optional point, optional exponent with sign and digits.
bool decimal_form(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." and "+" fail.
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && s[i] == 'e') {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent mark needs digits after it: "1e5" and "1e-5" pass, "1e" and "1e+" do not.
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::string float8_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  // Zero lies below the 1e-4 bound, so without this line it would be printed in exponent form. The
  // sign of a negative zero is kept.
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  // Shortest round-trip digits either way. The bounds are exact doubles
  // whose own shortest texts are 0.0001 and 1e+15, so the comparison agrees
  // with the decimal exponent of the shortest digits (plain for -4..14).
  // The exponent form has at least two exponent digits, as wanted.
  const double magnitude = std::fabs(value);
  const auto format = magnitude >= 1e-4 && magnitude < 1e15 ? std::chars_format::fixed
                                                            : std::chars_format::scientific;
  // The longest text has the shape of "-1.2345678901234567e-308", 24 characters, so to_chars
  // cannot run out of room and res.ec needs no check.
  char out[40];
  const auto res = std::to_chars(out, out + sizeof out, value, format);
  return std::string(out, res.ptr);
}

// Works on a lower-cased copy and strips the sign by hand, because std::from_chars takes no
// leading plus. A return that sets no outcome hands back the one Float8Parse starts with.
Float8Parse parse_float8(std::string_view token) {
  std::string s(token);
  for (char& c : s) c = lower(c);
  std::string_view body = s;
  while (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  Float8Parse out;
  const bool negative = !s.empty() && s.front() == '-';
  const size_t signs = s.size() - body.size();
  if (body == "inf" || body == "infinity" || body == "nan") {
    // The loop above strips any number of signs, so "+-inf" has to be refused by their count. For
    // decimals, decimal_form() does this on the text with its signs still on.
    if (signs > 1) return out;
    out.outcome = Float8Parse::Outcome::Value;
    if (body == "nan") {
      out.value = std::nan("");
    } else {
      out.value = negative ? -HUGE_VAL : HUGE_VAL;
    }
    return out;
  }
  // Also keeps out spellings that from_chars would read but this grammar does not have, such as
  // "nan(1)".
  if (!decimal_form(s)) return out;
  double v = 0;
  const auto res = std::from_chars(body.data(), body.data() + body.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    out.outcome = Float8Parse::Outcome::OutOfRange;
    return out;
  }
  if (res.ec != std::errc() || res.ptr != body.data() + body.size()) return out;
  // from_chars may round a tiny nonzero value to zero or a huge one to an
  // infinity without reporting it: both are out of range.
  if (std::isinf(v)) {
    out.outcome = Float8Parse::Outcome::OutOfRange;
    return out;
  }
  if (v == 0) {
    // Tells a true zero from an underflow: "0.00e5" has no nonzero digit before the exponent and
    // stays zero, while "1e-400" has a 1 there and is out of range.
    const std::string_view mantissa = body.substr(0, body.find('e'));
    if (mantissa.find_first_of("123456789") != std::string_view::npos) {
      out.outcome = Float8Parse::Outcome::OutOfRange;
      return out;
    }
  }
  out.outcome = Float8Parse::Outcome::Value;
  out.value = negative ? -v : v;
  return out;
}

void Scanner::skip_blanks() {
  while (!at_end() && is_blank(input_[pos_])) ++pos_;
}

// Quotes the whole input, wherever the scan stopped.
Error Scanner::syntax_error() const {
  return Error::invalid_text(std::string(kBoxSyntax) + std::string(input_) + "\"");
}

// Takes everything up to a blank, parenthesis or comma as one token and lets parse_float8() judge
// it. An empty token, as in "(,1)", ends as a syntax error.
Result<double> Scanner::number() {
  skip_blanks();
  const size_t start = pos_;
  while (!at_end()) {
    const char c = input_[pos_];
    if (is_blank(c) || c == '(' || c == ')' || c == ',') break;
    ++pos_;
  }
  const std::string_view token = input_.substr(start, pos_ - start);
  const Float8Parse parsed = parse_float8(token);
  switch (parsed.outcome) {
    case Float8Parse::Outcome::Value:
      return parsed.value;
    case Float8Parse::Outcome::OutOfRange:
      return std::unexpected(
          Error::numeric_out_of_range("\"" + std::string(token) + std::string(kFloat8Range)));
    case Float8Parse::Outcome::Invalid:
      break;
  }
  return std::unexpected(syntax_error());
}

Result<std::pair<double, double>> Scanner::point() {
  skip_blanks();
  // Parentheses around a point are optional, but an opening one read here must be closed after y.
  const bool parenthesised = peek() == '(';
  if (parenthesised) advance();
  auto x = number();
  if (!x) return std::unexpected(x.error());
  skip_blanks();
  if (peek() != ',') return std::unexpected(syntax_error());
  advance();
  auto y = number();
  if (!y) return std::unexpected(y.error());
  skip_blanks();
  if (parenthesised) {
    if (peek() != ')') return std::unexpected(syntax_error());
    advance();
  }
  return std::pair{*x, *y};
}

namespace {

// NaN sorts above every number, so it always lands in the high corner.
void order(double a, double b, double& high, double& low) {
  if (std::isnan(a) || (!std::isnan(b) && a >= b)) {
    high = a;
    low = b;
  } else {
    high = b;
    low = a;
  }
}

}  // namespace

Result<GeoBox> parse_box(std::string_view text) {
  Scanner scan(text);
  scan.skip_blanks();
  bool outer = false;
  // Looks past the first parenthesis without moving the scanner. In "((1,2),(3,4))" a second one
  // follows, so the first encloses the pair; in "(1,2),(3,4)" it belongs to the first point and is
  // left for point().
  if (scan.peek() == '(') {
    size_t i = scan.position() + 1;
    while (i < text.size() && is_blank(text[i])) ++i;
    outer = i < text.size() && text[i] == '(';
  }
  if (outer) scan.advance();
  auto first = scan.point();
  if (!first) return std::unexpected(first.error());
  scan.skip_blanks();
  if (scan.peek() != ',') return std::unexpected(scan.syntax_error());
  scan.advance();
  auto second = scan.point();
  if (!second) return std::unexpected(second.error());
  scan.skip_blanks();
  if (outer) {
    if (scan.peek() != ')') return std::unexpected(scan.syntax_error());
    scan.advance();
    scan.skip_blanks();
  }
  if (!scan.at_end()) return std::unexpected(scan.syntax_error());
  GeoBox box;
  // Each axis is sorted on its own, so the corners may come in any order: "(1,5),(3,2)" becomes
  // high (3,5) and low (1,2).
  order(first->first, second->first, box.high_x, box.low_x);
  order(first->second, second->second, box.high_y, box.low_y);
  return box;
}

morvalen_core::BsonValue box_value(const GeoBox& box) {
  // High corner first, x before y, the same order as box_text() writes.
  morvalen_core::BsonArray corners{box.high_x, box.high_y, box.low_x, box.low_y};
  morvalen_core::BsonDocument doc;
  doc.append(std::string(kBoxField), morvalen_core::BsonValue(std::move(corners)));
  return morvalen_core::BsonValue(std::move(doc));
}

std::string box_text(const GeoBox& box) {
  return "(" + float8_text(box.high_x) + "," + float8_text(box.high_y) + "),(" +
         float8_text(box.low_x) + "," + float8_text(box.low_y) + ")";
}

}  // namespace morvalen_pgplan::geo
