// The scalar function evaluator: name list, dispatch, NULL rule, value
// conversions, and the mathematical, comparison, bytea and clock families.
#include "morvalen_pgplan/scalar.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "morvalen_pgplan/bytea.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/order.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/registry.h"
#include "scalar_internal.h"

namespace morvalen_pgplan::scalar {

using detail::Args;
using detail::arity;
using morvalen_core::BsonBinary;
using morvalen_core::BsonDateTime;
using morvalen_core::BsonValue;

namespace detail {

// Serves for a wrong argument count and also for an argument whose kind the function cannot read,
// such as sqrt of a bool.
Error arity(std::string_view name) {
  return Error::parse(fmt::format("function {} does not exist with that argument list", name));
}

Error too_long() { return Error::program_limit_exceeded("requested length too large"); }

}  // namespace detail

namespace {

// Names that is_scalar accepts whatever extensions are present. A name added here also needs a
// route in eval, through is_string_function or kHandlers, or the call ends as unsupported. The
// array size has to grow with the list.
constexpr std::array<std::string_view, 56> kAlways = {"upper",
                                                      "lower",
                                                      "initcap",
                                                      "length",
                                                      "char_length",
                                                      "character_length",
                                                      "octet_length",
                                                      "bit_length",
                                                      "btrim",
                                                      "trim",
                                                      "ltrim",
                                                      "rtrim",
                                                      "substr",
                                                      "substring",
                                                      "replace",
                                                      "repeat",
                                                      "reverse",
                                                      "left",
                                                      "right",
                                                      "strpos",
                                                      "position",
                                                      "concat",
                                                      "concat_ws",
                                                      "md5",
                                                      "quote_ident",
                                                      "format",
                                                      "chr",
                                                      "ascii",
                                                      "split_part",
                                                      "starts_with",
                                                      "abs",
                                                      "ceil",
                                                      "ceiling",
                                                      "floor",
                                                      "round",
                                                      "trunc",
                                                      "sqrt",
                                                      "exp",
                                                      "ln",
                                                      "log",
                                                      "log10",
                                                      "power",
                                                      "pow",
                                                      "mod",
                                                      "sign",
                                                      "div",
                                                      "greatest",
                                                      "least",
                                                      "get_byte",
                                                      "set_byte",
                                                      "encode",
                                                      "decode",
                                                      "now",
                                                      "transaction_timestamp",
                                                      "statement_timestamp",
                                                      "clock_timestamp"};

// Accepted by is_scalar only while the type name hstore resolves to the extension; the handlers
// are in kHandlers regardless.
constexpr std::array<std::string_view, 10> kHstore = {
    "akeys",  "avals",  "skeys",   "svals",          "exist",
    "hstore", "delete", "defined", "hstore_to_json", "hstore_to_jsonb"};

// Same gate as kHstore, with the geometry type deciding.
constexpr std::array<std::string_view, 6> kGeometry = {"st_srid",         "st_astext",
                                                       "st_asewkt",       "st_geomfromtext",
                                                       "st_geomfromewkt", "st_geomfromgeojson"};

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A numeric has two stored forms: a BSON decimal, or a document marked by the key __numeric. Code
// that tests is_decimal() alone misses the second.
bool is_numeric_doc(const BsonValue& v) {
  return v.is_document() && v.as_document().contains("__numeric");
}

bool is_numeric(const BsonValue& v) { return v.is_decimal() || is_numeric_doc(v); }

// The stored value of a numeric text, through its canonical form.
Result<BsonValue> stored_numeric(std::string_view text) {
  auto canonical = numeric::canonical_numeric_text(text);
  if (!canonical) return std::unexpected(canonical.error());
  return numeric::numeric_bson(*canonical);
}

// An unreadable numeric gives an empty string, so callers must check before they index into it.
std::string numeric_string(const BsonValue& v) {
  return numeric::numeric_text(v).value_or(std::string());
}

// Converting an out-of-range double to an integer is undefined in C++, so the limits are tested
// first. The upper test is >= because 2^63 is exact as a double while the int64 maximum, one less,
// is not; the lower test is < because -2^63 itself fits. 1e30 gives the maximum, -2.9 gives -2 and
// NaN gives 0.
int64_t saturate_i64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

// ---- mathematics ----------------------------------------------------

Result<BsonValue> double_function(std::string_view name, Args args) {
  if (args.empty()) return std::unexpected(arity(name));
  // A bool or a text has no double reading and is reported as a bad argument list; it is not cast.
  auto x = as_f64(args[0]);
  if (!x) return std::unexpected(arity(name));
  if (name == "sqrt") {
    if (*x < 0)
      return std::unexpected(Error::invalid_text("cannot take square root of a negative number"));
    return BsonValue(std::sqrt(*x));
  }
  if (name == "exp") return BsonValue(std::exp(*x));
  // A log with one argument is base 10 and shares the positive check below; with two arguments it
  // falls through to the base form.
  const bool one_log = name == "ln" || name == "log10" || (name == "log" && args.size() == 1);
  if (name == "log10" && args.size() != 1) return std::unexpected(arity(name));
  if (one_log) {
    if (*x <= 0)
      return std::unexpected(Error::invalid_text("cannot take logarithm of a non-positive number"));
    return BsonValue(name == "ln" ? std::log(*x) : std::log10(*x));
  }
  // log(base, value), power and pow need a second number.
  if (args.size() < 2) return std::unexpected(arity(name));
  auto y = as_f64(args[1]);
  if (!y) return std::unexpected(arity(name));
  // The base comes first: log(2, 8) has x = 2 and y = 8 and gives ln 8 / ln 2 = 3.
  if (name == "log") return BsonValue(std::log(*y) / std::log(*x));
  return BsonValue(std::pow(*x, *y));
}

// Keeps the kind of its argument: an int32 stays an int32, a double a double, and a numeric goes
// back through stored_numeric.
Result<BsonValue> abs_function(std::string_view name, Args args) {
  if (args.size() != 1) return std::unexpected(arity(name));
  const BsonValue& v = args[0];
  if (v.is_int32()) {
    // The int32 minimum, -2147483648, has no positive counterpart in 32 bits and std::abs on it is
    // undefined, so it is refused first. The int64 branch does the same for its own minimum.
    if (v.as_int32() == std::numeric_limits<int32_t>::min())
      return std::unexpected(Error::numeric_out_of_range("integer out of range"));
    return BsonValue(static_cast<int32_t>(std::abs(v.as_int32())));
  }
  if (v.is_int64()) {
    if (v.as_int64() == std::numeric_limits<int64_t>::min())
      return std::unexpected(Error::numeric_out_of_range("bigint out of range"));
    return BsonValue(static_cast<int64_t>(std::llabs(v.as_int64())));
  }
  if (v.is_double()) return BsonValue(std::fabs(v.as_double()));
  if (is_numeric(v)) {
    std::string t = numeric_string(v);
    // Dropping the sign from the text keeps every digit, which a trip through double would not.
    if (!t.empty() && t[0] == '-') t.erase(0, 1);
    return stored_numeric(t);
  }
  return std::unexpected(Error::unsupported("abs of " + text(v)));
}

Result<BsonValue> sign_function(std::string_view name, Args args) {
  if (args.size() != 1) return std::unexpected(arity(name));
  auto x = as_f64(args[0]);
  if (!x) return std::unexpected(arity(name));
  const int s = *x > 0 ? 1 : *x < 0 ? -1 : 0;
  // A numeric argument gets a numeric answer; integers and doubles get a double, in line with the
  // float8 that static_result_type gives for sign.
  if (is_numeric(args[0])) return stored_numeric(s > 0 ? "1" : s < 0 ? "-1" : "0");
  return BsonValue(static_cast<double>(s));
}

Result<BsonValue> rounding_function(std::string_view name, Args args) {
  // Only round and trunc take a scale as second argument; ceil, ceiling and floor with two
  // arguments are an arity error.
  const bool two_ok = name == "round" || name == "trunc";
  if (args.empty() || args.size() > 2 || (args.size() == 2 && !two_ok))
    return std::unexpected(arity(name));
  const bool is_round = name == "round";
  if (args.size() == 2) {
    const int64_t scale = as_i64(args[1]).value_or(0);
    // The scaled form works on decimal digits for every kind of number. A double is rounded from
    // its shortest decimal text, so 2.675 is taken as 2.675 and not as the slightly smaller binary
    // value behind it.
    auto r = round_decimal_text(text(args[0]), scale, is_round);
    if (!r) return std::unexpected(arity(name));
    return *r;
  }
  const BsonValue& v = args[0];
  // Whole numbers have nothing to round and come back unchanged, in their own width.
  if (v.is_int32() || v.is_int64()) return v;
  if (v.is_double()) {
    const double d = v.as_double();
    if (name == "ceil" || name == "ceiling") return BsonValue(std::ceil(d));
    if (name == "floor") return BsonValue(std::floor(d));
    if (name == "trunc") return BsonValue(std::trunc(d));
    return BsonValue(std::nearbyint(d));  // ties to even in the default mode
  }
  if (is_numeric(v)) {
    const std::string t = numeric_string(v);
    // The flag picks the direction: true for the ceiling, false for the floor. Staying in text
    // keeps digits that a double would lose.
    std::optional<BsonValue> r;
    if (name == "ceil" || name == "ceiling")
      r = decimal_ceil_floor(t, true);
    else if (name == "floor")
      r = decimal_ceil_floor(t, false);
    else
      r = round_decimal_text(t, 0, is_round);
    if (!r) return std::unexpected(arity(name));
    return *r;
  }
  return std::unexpected(Error::unsupported(fmt::format("{} of {}", name, text(v))));
}

// Sees numbers only. A text "0" has no double reading and gives false here, so mod_function tests
// for it separately.
bool zero_divisor(const BsonValue& d) {
  auto f = as_f64(d);
  return f && *f == 0;
}

// The integer reading of mod/div, where a text that is no integer is the
// error PostgreSQL gives for it rather than a silent default.
Result<std::optional<int64_t>> integer_arg(const BsonValue& v) {
  if (v.is_string()) {
    // Text is read as int8. When that fails, the int4 cast is tried only to choose the error: its
    // own error is reported if it fails too, otherwise the int8 one.
    auto cast = cast_value(v, "int8");
    if (!cast) {
      auto i32 = cast_value(v, "int4");
      return std::unexpected(i32 ? cast.error() : i32.error());
    }
    return as_i64(*cast);
  }
  // An empty optional means the kind has no integer reading, as with a bool; that is different
  // from the error a bad text gives.
  return as_i64(v);
}

Result<BsonValue> mod_function(std::string_view name, Args args) {
  if (args.size() != 2) return std::unexpected(arity(name));
  // The divisor is read before the dividend, so if both are bad texts the error is about the
  // divisor.
  auto d = integer_arg(args[1]);
  if (!d) return std::unexpected(d.error());
  // The second half catches a divisor given as the text "0", which zero_divisor cannot see.
  if (zero_divisor(args[1]) || (*d && **d == 0 && !args[1].is_double() && !is_numeric(args[1])))
    return std::unexpected(Error::division_by_zero());
  if (args[0].is_int32()) {
    const int64_t a = args[0].as_int32();
    int64_t div = (*d && **d >= std::numeric_limits<int32_t>::min() &&
                   **d <= std::numeric_limits<int32_t>::max() && **d != 0)
                      ? **d
                      : 1;
    return BsonValue(static_cast<int32_t>(a % div));  // 64-bit: MIN % -1 cannot trap
  }
  auto a = integer_arg(args[0]);
  if (!a) return std::unexpected(a.error());
  if (!*a || !*d) return std::unexpected(arity(name));
  if (**d == 0) return std::unexpected(Error::division_by_zero());
  // The int64 minimum divided by -1 overflows, which makes % undefined too. The remainder by -1 is
  // 0 for any dividend, so it is answered directly.
  if (**d == -1) return BsonValue(int64_t{0});
  return BsonValue(**a % **d);
}

Result<BsonValue> div_function(std::string_view name, Args args) {
  if (args.size() != 2) return std::unexpected(arity(name));
  if (zero_divisor(args[1])) return std::unexpected(Error::division_by_zero());
  // Exact numeric quotient truncated toward zero: div(7, 0.5) is 14.
  auto to_text = [](const BsonValue& v) -> std::optional<std::string> {
    if (v.is_int32() || v.is_int64() || is_numeric(v)) return text(v);
    if (v.is_double() && std::isfinite(v.as_double())) return text(v);
    return std::nullopt;
  };
  // Texts, bools and non-finite doubles have no exact decimal form here and end as an arity error.
  auto a = to_text(args[0]);
  auto d = to_text(args[1]);
  if (!a || !d) return std::unexpected(arity(name));
  // Finite operands divide exactly and truncate once: a rounded quotient
  // truncated afterwards is one off when the division rounds up to a whole
  // number (div(-9223372036854775808, 3) is -3074457345618258602).
  if (auto x = numeric::Dec::parse(*a), y = numeric::Dec::parse(*d); x && y) {
    // Each operand is mantissa / 10^scale, so cross-multiplying by the other's scale turns the
    // division into one of whole numbers. For div(7, 0.5) the mantissas are 7 and 5 with scales 0
    // and 1, so n = 70, m = 5 and the quotient is 14.
    numeric::BigInt n = x->mantissa();
    n.mul_pow10(y->scale());
    numeric::BigInt m = y->mantissa();
    m.mul_pow10(x->scale());
    if (m.is_zero()) return std::unexpected(Error::division_by_zero());
    numeric::BigInt quotient;
    numeric::BigInt remainder;
    numeric::BigInt::divide(n, m, quotient, remainder);
    auto canonical = numeric::canonical_numeric_text(quotient.to_string());
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    return numeric::numeric_bson(*canonical);
  }
  // Reached only when one of the texts does not parse as a Dec. The quotient then comes from
  // decimal_arith and is cut to scale 0 without rounding.
  auto q = numeric::decimal_arith("/", *a, *d);
  if (!q) return std::unexpected(q.error());
  if (!*q) return std::unexpected(arity(name));
  auto r = round_decimal_text(text(**q), 0, false);
  if (!r) return std::unexpected(arity(name));
  return *r;
}

// NULL arguments are skipped, and the result is NULL only when there is nothing else. This depends
// on greatest and least being in kNonStrict; otherwise eval would answer NULL before getting here.
Result<BsonValue> extreme_function(std::string_view name, Args args) {
  if (args.empty()) return std::unexpected(arity(name));
  const bool greatest = name == "greatest";
  const BsonValue* choice = nullptr;
  for (const BsonValue& v : args) {
    if (v.is_null()) continue;
    if (!choice) {
      choice = &v;
      continue;
    }
    const Ordering o = compare_constants(v, *choice);
    // Only a strict win replaces the choice, so among equal values the earliest argument is
    // returned, in its own kind.
    if ((greatest && o == Ordering::Greater) || (!greatest && o == Ordering::Less)) choice = &v;
  }
  return choice ? *choice : BsonValue();
}

// ---- bytea ------------------------------------------------------------

Result<std::string> bytes_of(const BsonValue& v) {
  // Returns a copy of the bytes, so set_byte can change them without touching the argument.
  if (const auto* b = v.get_if<BsonBinary>()) return b->bytes;
  return bytea::parse(v);
}

Result<BsonValue> byte_function(std::string_view name, Args args) {
  const bool set = name == "set_byte";
  if (args.size() != (set ? 3u : 2u)) return std::unexpected(arity(name));
  auto bytes = bytes_of(args[0]);
  if (!bytes) return std::unexpected(bytes.error());
  auto index = as_i64(args[1]);
  if (!index) return std::unexpected(arity(name));
  const int64_t size = static_cast<int64_t>(bytes->size());
  // Must come before any access to the bytes. An empty value has no valid index, so even 0 fails;
  // the message then shows the range as 0..0, since the upper end is held at 0.
  if (*index < 0 || *index >= size)
    return std::unexpected(Error::array_subscript(
        fmt::format("index {} out of valid range, 0..{}", *index, std::max<int64_t>(size - 1, 0))));
  // Going through uint8_t first keeps the result in 0..255; where char is signed, byte 0xFF would
  // otherwise read as -1.
  if (!set) return BsonValue(static_cast<int32_t>(static_cast<uint8_t>((*bytes)[*index])));
  // Only the low eight bits are stored and larger values are not refused: 256 writes 0 and -1
  // writes 255.
  auto value = as_i64(args[2]);
  if (!value) return std::unexpected(arity(name));
  (*bytes)[*index] = static_cast<char>(static_cast<uint8_t>(*value & 0xFF));
  return BsonValue(BsonBinary{0, std::move(*bytes)});
}

// The two directions differ in kind: encode takes bytes and returns text, decode takes text and
// returns a binary value. The second argument names the format in both, and bytea::encode or
// bytea::decode judges it.
Result<BsonValue> codec_function(std::string_view name, Args args) {
  if (args.size() != 2) return std::unexpected(arity(name));
  if (name == "encode") {
    auto bytes = bytes_of(args[0]);
    if (!bytes) return std::unexpected(bytes.error());
    auto out = bytea::encode(*bytes, text(args[1]));
    if (!out) return std::unexpected(out.error());
    return BsonValue(std::move(*out));
  }
  auto out = bytea::decode(text(args[0]), text(args[1]));
  if (!out) return std::unexpected(out.error());
  return BsonValue(BsonBinary{0, std::move(*out)});
}

// ---- clock -----------------------------------------------------------

int64_t wall_micros() {
  using namespace std::chrono;
  // A clock set before 1970 reads as the epoch.
  return std::max<int64_t>(
      0, duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

Result<BsonValue> clock_function(std::string_view name, Args args) {
  if (!args.empty()) return std::unexpected(arity(name));
  // Reads the clock on every call and neither uses nor fills the statement's cell, so two calls in
  // one statement may differ.
  if (name == "clock_timestamp") return timestamptz_value_from_micros(wall_micros());
  // One statement sees one "now": read once into the statement's cell.
  if (!PLAN_STATEMENT_CLOCK) PLAN_STATEMENT_CLOCK = wall_micros();
  return timestamptz_value_from_micros(*PLAN_STATEMENT_CLOCK);
}

using Handler = Result<BsonValue> (*)(std::string_view, Args);

// The handler is given the name it was called by, because one handler may serve several names and
// branch on it, as rounding_function does.
struct Entry {
  std::string_view name;
  Handler handler;
};

// Adapters: these two functions take no name, so they do not fit Handler directly.
Result<BsonValue> format_entry(std::string_view, Args a) { return detail::format_function(a); }
Result<BsonValue> quote_ident_entry(std::string_view, Args a) {
  return detail::quote_ident_function(a);
}

// Searched from the top by eval, after the string functions, so an entry whose name
// is_string_function also claims is never reached. Keep the size equal to the number of entries: a
// spare slot would hold an empty name and a null handler.
constexpr std::array<Entry, 44> kHandlers = {{
    {"abs", abs_function},
    {"sign", sign_function},
    {"ceil", rounding_function},
    {"ceiling", rounding_function},
    {"floor", rounding_function},
    {"round", rounding_function},
    {"trunc", rounding_function},
    {"sqrt", double_function},
    {"exp", double_function},
    {"ln", double_function},
    {"log", double_function},
    {"log10", double_function},
    {"power", double_function},
    {"pow", double_function},
    {"mod", mod_function},
    {"div", div_function},
    {"greatest", extreme_function},
    {"least", extreme_function},
    {"get_byte", byte_function},
    {"set_byte", byte_function},
    {"encode", codec_function},
    {"decode", codec_function},
    {"now", clock_function},
    {"transaction_timestamp", clock_function},
    {"statement_timestamp", clock_function},
    {"clock_timestamp", clock_function},
    {"format", format_entry},
    {"quote_ident", quote_ident_entry},
    {"akeys", detail::hstore_function},
    {"avals", detail::hstore_function},
    {"skeys", detail::hstore_function},
    {"svals", detail::hstore_function},
    {"exist", detail::hstore_function},
    {"hstore", detail::hstore_function},
    {"delete", detail::hstore_function},
    {"defined", detail::hstore_function},
    {"hstore_to_json", detail::hstore_function},
    {"hstore_to_jsonb", detail::hstore_function},
    {"st_srid", detail::geometry_function},
    {"st_astext", detail::geometry_function},
    {"st_asewkt", detail::geometry_function},
    {"st_geomfromtext", detail::geometry_function},
    {"st_geomfromewkt", detail::geometry_function},
    {"st_geomfromgeojson", detail::geometry_function},
}};

// These functions see NULL arguments and must deal with them themselves; for any other name eval
// answers NULL first. A new function that gives NULL a meaning has to be listed here.
constexpr std::array<std::string_view, 5> kNonStrict = {"greatest", "least", "concat", "concat_ws",
                                                        "format"};

struct TypeRow {
  std::string_view type;
  std::initializer_list<std::string_view> names;
};

}  // namespace

// Extension functions count only while their type name resolves to the extension. eval has no such
// gate and would run them anyway, so the question has to be asked here first.
bool is_scalar(std::string_view name) {
  if (listed(kAlways, name)) return true;
  if (listed(kHstore, name)) return extension_type("hstore") == ExtensionType::Hstore;
  if (listed(kGeometry, name)) return extension_type("geometry") == ExtensionType::Geometry;
  return false;
}

// Judges by name alone, without seeing the arguments, so the value from eval may be of another
// kind: abs is numeric here, yet abs of an int32 returns an int32.
std::string static_result_type(std::string_view name) {
  static const std::array<std::pair<std::string_view, std::string_view>, 41> kTypes = {{
      {"ln", "float8"},
      {"exp", "float8"},
      {"log", "float8"},
      {"pow", "float8"},
      {"log10", "float8"},
      {"power", "float8"},
      {"sqrt", "float8"},
      {"sign", "float8"},
      {"abs", "numeric"},
      {"mod", "numeric"},
      {"div", "numeric"},
      {"ceil", "numeric"},
      {"ceiling", "numeric"},
      {"floor", "numeric"},
      {"round", "numeric"},
      {"trunc", "numeric"},
      {"now", "timestamptz"},
      {"clock_timestamp", "timestamptz"},
      {"statement_timestamp", "timestamptz"},
      {"transaction_timestamp", "timestamptz"},
      {"ascii", "int4"},
      {"length", "int4"},
      {"strpos", "int4"},
      {"position", "int4"},
      {"get_byte", "int4"},
      {"bit_length", "int4"},
      {"char_length", "int4"},
      {"character_length", "int4"},
      {"octet_length", "int4"},
      {"st_srid", "int4"},
      {"exist", "bool"},
      {"defined", "bool"},
      {"starts_with", "bool"},
      {"akeys", "text[]"},
      {"avals", "text[]"},
      {"decode", "bytea"},
      {"set_byte", "bytea"},
      {"hstore", "hstore"},
      {"delete", "hstore"},
      {"hstore_to_json", "json"},
      {"hstore_to_jsonb", "jsonb"},
  }};
  static const std::array<std::pair<std::string_view, std::string_view>, 3> kGeo = {
      {{"st_geomfromtext", "geometry"},
       {"st_geomfromewkt", "geometry"},
       {"st_geomfromgeojson", "geometry"}}};
  for (const auto& [n, t] : kTypes)
    if (n == name) return std::string(t);
  for (const auto& [n, t] : kGeo)
    if (n == name) return std::string(t);
  // Names in neither table, such as upper or encode, are taken as text. An unknown name gets the
  // same answer and no error, so this cannot be used to test whether a function exists.
  return "text";
}

// The NULL rule runs before dispatch and before any argument check, so a strict function called
// with a NULL returns NULL even when the argument count is wrong. Handlers of strict functions can
// therefore rely on having no NULL.
Result<BsonValue> eval(std::string_view name, Args args) {
  if (!listed(kNonStrict, name)) {
    for (const BsonValue& v : args)
      if (v.is_null()) return BsonValue();
  }
  // String functions are tried before the table and have their own dispatch in string_function.
  if (detail::is_string_function(name)) return detail::string_function(name, args);
  for (const Entry& e : kHandlers)
    if (e.name == name) return e.handler(name, args);
  return std::unexpected(Error::unsupported(fmt::format("function {}()", name)));
}

// Gives the plain text that functions work on. A bool becomes t or f, and kinds not handled here
// are left to cast_source_text.
std::string text(const BsonValue& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_int32()) return std::to_string(value.as_int32());
  if (value.is_int64()) return std::to_string(value.as_int64());
  if (value.is_bool()) return value.as_bool() ? "t" : "f";
  if (value.is_double()) {
    const double d = value.as_double();
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    // Fixed format never writes an exponent, so 1e20 comes out as 1 followed by twenty zeros, with
    // just enough digits to read back as the same double. The longest finite doubles need well
    // under 400 characters this way, so the result's error code is not consulted.
    std::array<char, 400> buf{};
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
    return std::string(buf.data(), r.ptr);
  }
  if (is_numeric(value)) return numeric_string(value);
  return cast_source_text(value);
}

// Empty for texts, bools and other kinds that are not numbers; callers turn that into an error.
// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. Where every
// digit counts, as in div_function, the text is used instead.
std::optional<double> as_f64(const BsonValue& value) {
  if (value.is_double()) return value.as_double();
  if (value.is_int32()) return static_cast<double>(value.as_int32());
  if (value.is_int64()) return static_cast<double>(value.as_int64());
  if (is_numeric(value)) {
    auto t = numeric::numeric_text(value);
    if (!t) return std::nullopt;
    return numeric::numeric_text_to_f64(*t);
  }
  return std::nullopt;
}

// Fractions are cut toward zero and doubles out of range are clamped, so 2.9 gives 2 and 1e30 the
// int64 maximum. Text is not parsed here; integer_arg does that for mod.
std::optional<int64_t> as_i64(const BsonValue& value) {
  if (value.is_int32()) return value.as_int32();
  if (value.is_int64()) return value.as_int64();
  if (value.is_double()) return saturate_i64(value.as_double());
  if (value.is_decimal()) {
    // A decimal passes through double, so one with more digits than a double holds can come out
    // slightly off.
    auto f = as_f64(value);
    if (!f) return std::nullopt;
    return saturate_i64(*f);
  }
  return std::nullopt;
}

}  // namespace morvalen_pgplan::scalar
