// float8 text and box values.
//
// float8_text is the one text rendering of double-precision values on the
// SQL side (casts, arrays, boxes, the text wire encoder). A box is stored in
// a row as {"__box": [high_x, high_y, low_x, low_y]}. Pure functions; safe on
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan::geo {

// Shortest round-trip digits; exponent form ("1e+15", "1e-05") when the
// decimal exponent is below -4 or above 14; "NaN", "Infinity", "-0".
std::string float8_text(double value);

// The outcome of reading one float8 token.
struct Float8Parse {
  enum class Outcome { Value, OutOfRange, Invalid };
  Outcome outcome = Outcome::Invalid;
  double value = 0;
};

// Reads a whole token: an optional sign, digits with an optional point and
// exponent, or inf, infinity, nan in any letter case. Overflow and underflow
// to zero are out of range; subnormal results are values.
Float8Parse parse_float8(std::string_view token);

// Corners ordered so that high >= low on each axis (NaN counts as highest).
struct GeoBox {
  double high_x = 0;
  double high_y = 0;
  double low_x = 0;
  double low_y = 0;
  friend bool operator==(const GeoBox&, const GeoBox&) = default;
};

// The box reader's cursor. Blanks are space, tab, line feed, form feed and
// carriage return only. `input` is quoted whole in syntax errors.
class Scanner {
 public:
  explicit Scanner(std::string_view input) : input_(input) {}

  void skip_blanks();
  bool at_end() const { return pos_ >= input_.size(); }
  char peek() const { return at_end() ? '\0' : input_[pos_]; }
  void advance() { ++pos_; }
  size_t position() const { return pos_; }

  // One number token, up to the next blank, "(", ")", "," or the end.
  Result<double> number();
  // One point, optionally parenthesised: returns (x, y).
  Result<std::pair<double, double>> point();

  Error syntax_error() const;

 private:
  std::string_view input_;
  size_t pos_ = 0;
};

// "(1,2),(3,4)", "((1,2),(3,4))" and "1,2,3,4" read alike.
Result<GeoBox> parse_box(std::string_view text);
// {"__box": [high_x, high_y, low_x, low_y]} as doubles.
morvalen_core::BsonValue box_value(const GeoBox& box);
// "(high_x,high_y),(low_x,low_y)" through float8_text.
std::string box_text(const GeoBox& box);

}  // namespace morvalen_pgplan::geo
