// Cast dispatch: the order in which a target type name is resolved, the
// text form casts read, and the casts to the built-in scalar types.
#include "morvalen_pgplan/cast.h"

#include <cmath>
#include <limits>

#include "cast_internal.h"
#include "morvalen_pgplan/acl.h"
#include "morvalen_pgplan/array_literal.h"
#include "morvalen_pgplan/bytea.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/geo.h"
#include "morvalen_pgplan/interval.h"
#include "morvalen_pgplan/json.h"
#include "morvalen_pgplan/net.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgplan/uuid.h"
#include "morvalen_pgplan/white_space.h"

namespace morvalen_pgplan {

using morvalen_core::BsonArray;
using morvalen_core::BsonBinary;
using morvalen_core::BsonDateTime;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace cast_detail {

Error syntax_error(std::string_view word, std::string_view text) {
  return Error::invalid_text("invalid input syntax for type " + std::string(word) + ": " +
                             quoted(text));
}

std::optional<int64_t> read_int64(std::string_view t) {
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i == t.size()) return std::nullopt;
  int64_t v = 0;
  if (t.size() - i <= 18) {  // cannot overflow: no checks per digit
    for (; i < t.size(); ++i) {
      const unsigned d = static_cast<unsigned char>(t[i]) - '0';
      if (d > 9) return std::nullopt;
      v = v * 10 + d;
    }
    return negative ? -v : v;
  }
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Negative numbers accumulate downwards so the smallest value fits.
    if (__builtin_mul_overflow(v, 10, &v)) return std::nullopt;
    if (negative ? __builtin_sub_overflow(v, c - '0', &v)
                 : __builtin_add_overflow(v, c - '0', &v)) {
      return std::nullopt;
    }
  }
  return v;
}

bool is_text_target(std::string_view type) {
  return type == "text" || type == "name" || type == "bpchar" || type == "varchar";
}

}  // namespace cast_detail

using namespace cast_detail;

namespace {

// A diagnostic rendering of values that have no SQL text form; it reaches
// only error messages and text casts of such values.
void diagnostic_text(const BsonValue& v, std::string& out) {
  if (const BsonDocument* d = v.get_if<BsonDocument>()) {
    out += '{';
    for (size_t i = 0; i < d->size(); ++i) {
      if (i > 0) out += ", ";
      out += d->at(i).first;
      out += ": ";
      diagnostic_text(d->at(i).second, out);
    }
    out += '}';
  } else if (const BsonArray* a = v.get_if<BsonArray>()) {
    out += '[';
    for (size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out += ", ";
      diagnostic_text((*a)[i], out);
    }
    out += ']';
  } else if (v.is_null()) {
    out += "null";
  } else if (v.is_string()) {
    out += '"' + v.as_string() + '"';
  } else if (v.get_if<morvalen_core::ObjectId>() != nullptr) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "ObjectId(";
    for (uint8_t b : v.as_object_id().bytes) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    out += ')';
  } else if (const BsonBinary* b = v.get_if<BsonBinary>()) {
    out += bytea::render_hex(b->bytes);
  } else if (v.is_number() || v.is_bool() || v.get_if<BsonDateTime>() != nullptr) {
    out += cast_source_text(v);
  } else {
    // Kinds without a SQL reading (regex, code, MinKey, ...) show their
    // BSON type number.
    out += "<bson type " + std::to_string(static_cast<int>(v.type())) + ">";
  }
}

// Integer targets: bigint, the four 32-bit names and the two 16-bit names.
enum class IntWidth { I16, I32, I64 };

std::optional<IntWidth> int_target(std::string_view type) {
  if (type == "int8" || type == "bigint") return IntWidth::I64;
  if (type == "int" || type == "int4" || type == "integer") return IntWidth::I32;
  if (type == "int2" || type == "smallint") return IntWidth::I16;
  return std::nullopt;
}

std::string_view range_word(IntWidth w) {
  return w == IntWidth::I64 ? "bigint" : w == IntWidth::I32 ? "integer" : "smallint";
}

Error out_of_range(IntWidth w) {
  return Error::numeric_out_of_range(std::string(range_word(w)) + " out of range");
}

bool fits(IntWidth w, __int128 v) {
  switch (w) {
    case IntWidth::I16:
      return v >= std::numeric_limits<int16_t>::min() && v <= std::numeric_limits<int16_t>::max();
    case IntWidth::I32:
      return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
    case IntWidth::I64:
      return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
  }
  return false;
}

BsonValue int_value(IntWidth w, int64_t v) {
  if (w == IntWidth::I64) return BsonValue(v);
  return BsonValue(static_cast<int32_t>(v));
}

// Integer text as PostgreSQL reads it: ASCII blanks around an optional
// sign and decimal digits. Digits beyond the type's range are out of range
// as soon as they are read, whatever follows them. Both errors quote the
// text as it was given, blanks and all.
Result<BsonValue> integer_from_text(std::string_view text, IntWidth w) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size() || !digit(text[i])) {
    return std::unexpected(syntax_error(range_word(w), text));
  }
  const uint64_t most = w == IntWidth::I64   ? uint64_t{std::numeric_limits<int64_t>::max()}
                        : w == IntWidth::I32 ? uint64_t{std::numeric_limits<int32_t>::max()}
                                             : uint64_t{std::numeric_limits<int16_t>::max()};
  const uint64_t limit = negative ? most + 1 : most;
  uint64_t magnitude = 0;
  for (; i < text.size() && digit(text[i]); ++i) {
    const auto d = static_cast<uint64_t>(text[i] - '0');
    if (magnitude > (limit - d) / 10) {
      return std::unexpected(Error::numeric_out_of_range(
          "value " + quoted(text) + " is out of range for type " + std::string(range_word(w))));
    }
    magnitude = magnitude * 10 + d;
  }
  while (i < text.size() && blank(text[i])) ++i;
  if (i != text.size()) return std::unexpected(syntax_error(range_word(w), text));
  // Two's complement negation: the smallest value's magnitude wraps to itself.
  const auto v = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
  return int_value(w, v);
}

}  // namespace

Result<BsonValue> integer_text_to(std::string_view text, std::string_view type) {
  const auto w = int_target(type);
  if (!w) return std::unexpected(Error::unsupported("integer input of type " + std::string(type)));
  return integer_from_text(text, *w);
}

namespace {

// A value outside the target's range fails rather than being clamped: a
// saturated or wrapped number would be stored silently as another number.
Result<BsonValue> cast_integer(const BsonValue& value, IntWidth w) {
  if (value.is_int64() || value.is_int32()) {
    const int64_t v = value.is_int64() ? value.as_int64() : value.as_int32();
    if (fits(w, v)) return int_value(w, v);
    return std::unexpected(out_of_range(w));
  }
  if (value.is_double()) {
    const double r = std::nearbyint(value.as_double());  // ties to even
    // Every double in [-2^63, 2^63) converts exactly; NaN fails the test.
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) {
      return std::unexpected(out_of_range(w));
    }
    const auto v = static_cast<int64_t>(r);
    if (!fits(w, v)) return std::unexpected(out_of_range(w));
    return int_value(w, v);
  }
  if (numeric::is_numeric_value(value)) {
    const auto v = decimal_to_integer(value);
    if (v && fits(w, *v)) return int_value(w, static_cast<int64_t>(*v));
    return std::unexpected(Error::numeric_out_of_range(
        std::string(range_word(w)) + " out of range: " + quoted(cast_source_text(value))));
  }
  if (value.is_bool()) {
    if (w == IntWidth::I32) return BsonValue(int32_t{value.as_bool() ? 1 : 0});
    return std::unexpected(
        Error::cannot_coerce("cannot cast type boolean to " + std::string(range_word(w))));
  }
  if (value.is_string()) return integer_from_text(value.as_string(), w);
  return integer_from_text(cast_source_text(value), w);
}

bool is_float_target(std::string_view t) {
  return t == "real" || t == "float4" || t == "float8" || t == "double";
}

// Text and numerics read alike: a number beyond a double's range, or one
// that would round to zero, is out of range rather than an infinity or 0.
Result<BsonValue> cast_float(const BsonValue& value) {
  if (value.is_double()) return value;
  if (value.is_int32()) return BsonValue(static_cast<double>(value.as_int32()));
  if (value.is_int64()) return BsonValue(static_cast<double>(value.as_int64()));
  const std::string text = cast_source_text(value);
  std::optional<std::string> digits;
  if (numeric::is_numeric_value(value)) digits = numeric::numeric_text(value);
  const std::string_view t = digits ? std::string_view(*digits) : trim_white_space(text);
  const geo::Float8Parse p = geo::parse_float8(t);
  switch (p.outcome) {
    case geo::Float8Parse::Outcome::Value:
      return BsonValue(p.value);
    case geo::Float8Parse::Outcome::OutOfRange:
      return std::unexpected(
          Error::numeric_out_of_range(quoted(t) + " is out of range for type double precision"));
    case geo::Float8Parse::Outcome::Invalid:
      break;
  }
  return std::unexpected(syntax_error("double precision", text));
}

Result<BsonValue> cast_numeric(const BsonValue& value) {
  if (numeric::is_numeric_value(value)) return value;
  auto canonical = numeric::canonical_numeric_text(cast_source_text(value));
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return numeric::numeric_bson(*canonical);
}

Result<BsonValue> cast_boolean(const BsonValue& value) {
  if (value.is_bool()) return value;
  if (value.is_int32()) return BsonValue(value.as_int32() != 0);
  if (!value.is_string()) {
    return std::unexpected(Error::cannot_coerce(
        "cannot cast type " + display_type(inferred_type(value)) + " to boolean"));
  }
  const std::string_view t = trim_white_space(value.as_string());
  std::string folded(t);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  for (std::string_view yes : {"t", "y", "1", "on", "yes", "true"}) {
    if (folded == yes) return BsonValue(true);
  }
  for (std::string_view no : {"f", "n", "0", "no", "off", "false"}) {
    if (folded == no) return BsonValue(false);
  }
  return std::unexpected(syntax_error("boolean", value.as_string()));
}

Result<BsonValue> cast_json(const std::string& text, bool jsonb) {
  auto parsed = json::parse(text);
  if (!parsed) {
    const json::ParseFailure f = parsed.error();
    if (f == json::ParseFailure::Syntax || (jsonb && f == json::ParseFailure::LoneSurrogate)) {
      return std::unexpected(Error::invalid_text("invalid input syntax for type json"));
    }
    if (!jsonb) return BsonValue(text);
    return std::unexpected(Error::untranslatable_character("unsupported Unicode escape sequence"));
  }
  if (!jsonb) return BsonValue(text);
  std::string out;
  if (auto w = json::write_jsonb(*parsed, out); !w) return std::unexpected(std::move(w.error()));
  return BsonValue(std::move(out));
}

// The scalar targets of the last resolution step; nothing for other names.
std::optional<Result<BsonValue>> cast_other_scalar(const BsonValue& value, std::string_view type) {
  if (type == "json" || type == "jsonb") return cast_json(cast_source_text(value), type == "jsonb");
  if (type == "uuid") {
    const std::string text = cast_source_text(value);
    if (auto u = parse_uuid(text)) return BsonValue(std::move(*u));
    return std::unexpected(
        Error::invalid_text("invalid input syntax for type uuid: " + quoted(text)));
  }
  if (type == "inet" || type == "cidr") {
    const std::string text = cast_source_text(value);
    auto r = type == "inet" ? net::normalize_inet(text) : net::normalize_cidr(text);
    if (!r) return std::unexpected(std::move(r.error()));
    return BsonValue(std::move(*r));
  }
  if (type == "aclitem") {
    auto r = acl::parse(cast_source_text(value));
    if (!r) return std::unexpected(std::move(r.error()));
    return BsonValue(std::move(*r));
  }
  if (type == "bytea") {
    auto r = bytea::parse(value.is_string() ? value : BsonValue(cast_source_text(value)));
    if (!r) return std::unexpected(std::move(r.error()));
    return BsonValue(BsonBinary{0, std::move(*r)});
  }
  return std::nullopt;
}

// PostgreSQL's own types outside the built-in table: a cast to one is a
// conversion we lack, not a name that means nothing.
constexpr std::string_view kOtherPgTypes[] = {
    "any",
    "anyarray",
    "anycompatible",
    "anycompatiblearray",
    "anycompatiblemultirange",
    "anycompatiblenonarray",
    "anycompatiblerange",
    "anyelement",
    "anyenum",
    "anymultirange",
    "anynonarray",
    "anyrange",
    "bit",
    "cid",
    "cidr",
    "circle",
    "cstring",
    "event_trigger",
    "fdw_handler",
    "gtsvector",
    "index_am_handler",
    "inet",
    "int2vector",
    "internal",
    "jsonpath",
    "language_handler",
    "line",
    "lseg",
    "macaddr",
    "macaddr8",
    "money",
    "oidvector",
    "path",
    "pg_brin_bloom_summary",
    "pg_brin_minmax_multi_summary",
    "pg_ddl_command",
    "pg_dependencies",
    "pg_lsn",
    "pg_mcv_list",
    "pg_ndistinct",
    "pg_node_tree",
    "pg_snapshot",
    "point",
    "polygon",
    "record",
    "refcursor",
    "regcollation",
    "regconfig",
    "regdictionary",
    "regnamespace",
    "regoper",
    "regoperator",
    "regprocedure",
    "regrole",
    "table_am_handler",
    "tid",
    "trigger",
    "tsm_handler",
    "tsquery",
    "tsvector",
    "txid_snapshot",
    "unknown",
    "varbit",
    "void",
    "xid",
    "xid8",
    "xml",
};

}  // namespace

bool type_name_exists(std::string_view type) {
  std::string_view t = trim_white_space(type);
  if (t.ends_with("[]")) t = trim_white_space(t.substr(0, t.size() - 2));
  if (t.empty()) return false;
  if (pgtypes::oid_of_name(t) || user_type_or_array_oid(t) || user_base_type(t)) return true;
  if (resolve_regclass(std::string(t), std::nullopt)) return true;
  for (std::string_view other : kOtherPgTypes)
    if (t == other) return true;
  // The catalog's own array names ("_int4", "_mood").
  if (t.size() > 1 && t.front() == '_' && !t.substr(1).starts_with('_'))
    return type_name_exists(t.substr(1));
  return false;
}

Error no_such_type(std::string_view type) {
  return Error::undefined_object("type \"" + std::string(type) + "\" does not exist");
}

std::string_view value_kind_name(const BsonValue& value) {
  switch (value.type()) {
    case morvalen_core::BsonType::kDouble:
      return "double";
    case morvalen_core::BsonType::kString:
      return "string";
    case morvalen_core::BsonType::kArray:
      return "array";
    case morvalen_core::BsonType::kDocument: {
      const BsonDocument& d = value.as_document();
      if (d.contains("__ivl_mon")) return "interval";
      if (d.contains(numeric::kNumericField)) return "numeric";
      return "document";
    }
    case morvalen_core::BsonType::kBoolean:
      return "boolean";
    case morvalen_core::BsonType::kNull:
      return "null";
    case morvalen_core::BsonType::kInt32:
      return "int32";
    case morvalen_core::BsonType::kInt64:
      return "int64";
    case morvalen_core::BsonType::kBinary:
      return "binary";
    case morvalen_core::BsonType::kDateTime:
      return "datetime";
    case morvalen_core::BsonType::kDecimal128:
      return "decimal128";
    default:
      return "other";
  }
}

std::string cast_source_text(const BsonValue& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_double()) return geo::float8_text(value.as_double());
  if (value.is_int32()) return std::to_string(value.as_int32());
  if (value.is_int64()) return std::to_string(value.as_int64());
  if (value.is_bool()) return value.as_bool() ? "true" : "false";
  if (value.get_if<BsonArray>() != nullptr) return render_array(value.as_array());
  if (value.get_if<BsonDateTime>() != nullptr) {
    return render_timestamp(value.as_date_time().millis * 1000);
  }
  if (value.is_decimal()) return numeric::numeric_text(value).value_or("");
  if (const BsonDocument* d = value.get_if<BsonDocument>()) {
    if (d->contains("__subms_d")) {
      const BsonValue* ms = d->get("__subms_d");
      const BsonValue* us = d->get("__subms_u");
      int64_t micros = 0;
      if (ms->get_if<BsonDateTime>() != nullptr) micros = ms->as_date_time().millis * 1000;
      if (us != nullptr && us->is_int32()) micros += us->as_int32();
      return render_timestamp(micros);
    }
    if (d->contains(numeric::kNumericField)) return numeric::numeric_text(value).value_or("");
    if (auto ivl = Interval::from_bson(value)) return render_interval(*ivl);
  }
  std::string out;
  diagnostic_text(value, out);
  return out;
}

std::optional<__int128> decimal_to_integer(const BsonValue& value) {
  const auto text = numeric::numeric_text(value);
  if (!text) return std::nullopt;
  const auto n = numeric::numeric_text_to_integer(*text);
  if (!n) return std::nullopt;
  return numeric::bigint_to_i128(*n);
}

KeptKinds kept_kinds(std::string_view type) {
  const bool i32 = int_target(type) == IntWidth::I32;
  const bool text = is_text_target(type);
  if ((!i32 && !text) || user_base_type(type) || user_enum(type, true)) return {};
  return {i32, text};
}

// Whether no session type of any kind (base, composite, enum, range,
// multirange) takes the name, so that only the built-in cast can apply.
bool no_session_type_named(std::string_view type) {
  return !user_base_type(type) && !user_composite(type) && !user_enum(type, true) &&
         !user_range_subtype(type) && !user_multirange_member(type);
}

Result<BsonValue> cast_value(BsonValue value, std::string_view type) {
  if (value.is_null()) return value;
  // A value already of its column's kind (an integer for an int4 column,
  // a string for a text one) stays as it is, unless a session type takes
  // the name: the steps below would only give it back.
  if (value.is_int32() ? int_target(type) == IntWidth::I32
                       : value.is_string() && is_text_target(type)) {
    if (!user_base_type(type) && !user_enum(type, true)) return value;
  }
  // The casts of plain scalars to the built-in integer types and of stored
  // instants to timestamp, which the steps below reach only after asking
  // for boxes, records, stored OIDs and enums that such values and names
  // cannot be: a row's CURRENT_TIMESTAMP and its text and integer literals
  // go straight to the conversion.
  if (auto w = int_target(type)) {
    if ((value.is_string() || value.is_int32() || value.is_int64() || value.is_double()) &&
        no_session_type_named(type))
      return cast_integer(value, *w);
  } else if (type == "timestamp" && timestamp_keeps(value) && no_session_type_named(type)) {
    return value;
  }
  if (auto r = cast_user_type(value, type)) return std::move(*r);
  if (auto r = cast_box(value, type)) return std::move(*r);
  if (const BsonBinary* b = value.get_if<BsonBinary>()) {
    if (is_text_target(type)) return BsonValue(bytea::render_hex(b->bytes));
    if (type == "bytea") return value;
  }
  if (auto r = cast_stored_oid_document(value, type)) return std::move(*r);
  if (auto r = cast_record(value, type)) return std::move(*r);
  if (type == "oid") return cast_to_oid(value);
  if (auto r = cast_enum(value, type)) return std::move(*r);

  if (auto w = int_target(type)) return cast_integer(value, *w);
  if (type == "regtype") return cast_to_regtype(value);
  if (type == "regclass") return cast_to_regclass(value);
  if (type.size() >= 2 && type.ends_with("[]")) {
    // An empty array casts no element: the element type must still exist.
    if (!type_name_exists(type)) return std::unexpected(no_such_type(type));
    return cast_array(std::move(value), type);
  }
  if (is_float_target(type)) return cast_float(value);
  if (type == "numeric" || type == "decimal") return cast_numeric(value);
  if (type == "bool" || type == "boolean") return cast_boolean(value);
  if (is_text_target(type) || type == "char") return BsonValue(cast_source_text(value));

  if (auto r = cast_range(value, type)) return std::move(*r);
  if (auto r = cast_other_scalar(value, type)) return std::move(*r);
  if (auto r = cast_datetime(value, type)) return std::move(*r);
  // "_mood" is the catalog's own name of the array of the session type mood.
  if (type.size() > 1 && type.front() == '_' && user_type_or_array_oid(type.substr(1)) &&
      !type.substr(1).starts_with('_') && !type.ends_with("[]"))
    return cast_array(std::move(value), std::string(type.substr(1)) + "[]");
  if (!type_name_exists(type)) return std::unexpected(no_such_type(type));
  return std::unexpected(Error::unsupported("a cast to " + std::string(type)));
}

Result<BsonValue> cast_value_with_tz(BsonValue value, std::string_view type,
                                     const TimeZoneSetting& zone) {
  PlanTimezoneScope scope(zone);
  return cast_value(std::move(value), type);
}

Result<BsonValue> cast_text_to(std::string_view text, std::string_view type,
                               const TimeZoneSetting& zone) {
  // Integer text reads neither the time zone nor a registry unless a session
  // type of that name takes the cast first; the wire decoders and COPY
  // spend much of their time here.
  if (auto w = int_target(type);
      w && !user_base_type(type) && !user_composite(type) && !user_enum(type, true)) {
    return integer_from_text(text, *w);
  }
  return cast_value_with_tz(BsonValue(text), type, zone);
}

}  // namespace morvalen_pgplan
