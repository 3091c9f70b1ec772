// Casts to oid, regtype and regclass, and of stored regtype and regclass
// values back to numbers and names.
#include <cmath>
#include <cstdint>
#include <vector>

#include "cast_internal.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgplan/white_space.h"
#include "types/value_text.h"

namespace morvalen_pgplan::cast_detail {
namespace {

// Converts values to oid, regtype and regclass, and turns stored regtype and regclass values back
// into numbers or text. A regtype or regclass is held as a document with one 64-bit field whose
// name tells the two apart; the cast_to functions build it through oid_document, and
// cast_stored_oid_document recognises it through single_int64_field. A plain oid is just a 64-bit
// number. Failures come back as errors in the Result, while an empty optional from
// cast_stored_oid_document means the value is no such document and another branch may take it.
constexpr std::string_view kRegtypeField = "__regtype_oid";
constexpr std::string_view kRegclassField = "__regclass_oid";
constexpr int64_t kMaxOid = 4294967295;

// Matches only a document with exactly this one field holding an int64. An int32 in the field or a
// second field makes it an ordinary document. The size test must come before at(0).
std::optional<int64_t> single_int64_field(const BsonValue& value, std::string_view field) {
  const BsonDocument* d = value.get_if<BsonDocument>();
  if (d == nullptr || d->size() != 1 || d->at(0).first != field) return std::nullopt;
  if (!d->at(0).second.is_int64()) return std::nullopt;
  return d->at(0).second.as_int64();
}

// Spellings are compared exactly, so a target such as smallint is not in the set and ends in the
// caller's error.
bool is_oid_number_target(std::string_view t) {
  return t == "oid" || t == "int" || t == "int4" || t == "int8" || t == "bigint" || t == "integer";
}

// The int64_t parameter widens 32-bit input, which single_int64_field needs to recognise the
// document later.
BsonValue oid_document(std::string_view field, int64_t oid) {
  BsonDocument d;
  d.append(std::string(field), BsonValue(oid));
  return BsonValue(std::move(d));
}

Error oid_out_of_range() { return Error::numeric_out_of_range("OID out of range"); }

// Accepts the signed 32-bit range as well as the unsigned one. Negative numbers wrap to their
// unsigned 32-bit form, so -1 becomes 4294967295 and -2147483648 becomes 2147483648, while
// -2147483649 is out of range.
Result<BsonValue> oid_from_int64(int64_t v) {
  if (v < -2147483648LL || v > kMaxOid) return std::unexpected(oid_out_of_range());
  return BsonValue(static_cast<int64_t>(static_cast<uint32_t>(v)));
}

Error unsupported_kind(const BsonValue& value, std::string_view target) {
  return Error::unsupported("a cast of " + std::string(value_kind_name(value)) + " to " +
                            std::string(target));
}

// Splits a relation name into identifiers: quoted ones keep their case and
// undouble inner quotes, others are lower-cased (ASCII) and end at blanks
// or ".".
Result<std::vector<std::string>> parse_relation_name(std::string_view t) {
  // One error serves each malformed form: empty text, a leading, trailing or doubled dot, an
  // unclosed quote, and two names with only blanks between them. For example, Sales . "My""T"
  // gives sales and My"T.
  const Error bad = Error::invalid_name("invalid name syntax");
  std::vector<std::string> names;
  size_t pos = 0;
  while (true) {
    pos = value_text::skip_space(t, pos);
    if (pos >= t.size() || t[pos] == '.') return std::unexpected(bad);
    std::string name;
    if (t[pos] == '"') {
      ++pos;
      while (true) {
        if (pos >= t.size()) return std::unexpected(bad);
        // A doubled quote stands for one quote inside the name; a single one closes it. The bounds
        // test keeps the look-ahead inside the text when the quote is its last character.
        if (t[pos] == '"') {
          if (pos + 1 < t.size() && t[pos + 1] == '"') {
            name += '"';
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        name += t[pos++];
      }
    } else {
      while (pos < t.size() && t[pos] != '.' && value_text::space_length(t, pos) == 0) {
        char c = t[pos++];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        name += c;
      }
    }
    names.push_back(std::move(name));
    pos = value_text::skip_space(t, pos);
    if (pos >= t.size()) return names;
    // After a name and its blanks only a dot may follow. The loop then demands another name, so
    // "a." fails at the check at its top.
    if (t[pos] != '.') return std::unexpected(bad);
    ++pos;
  }
}

}  // namespace

std::optional<Result<BsonValue>> cast_stored_oid_document(const BsonValue& value,
                                                          std::string_view type) {
  // The optional tests whether the document matched, not its number, so a stored oid of 0 is
  // handled here too. Once matched, a target outside the list is an error rather than an empty
  // result, so no later branch sees the document.
  if (auto oid = single_int64_field(value, kRegtypeField)) {
    if (is_oid_number_target(type)) return BsonValue(*oid);
    if (is_text_target(type)) return BsonValue(regtype_text(*oid));
    if (type == "regtype") return value;
    return std::unexpected(Error::unsupported("a regtype cast to " + std::string(type)));
  }
  if (auto oid = single_int64_field(value, kRegclassField)) {
    if (is_oid_number_target(type)) return BsonValue(*oid);
    if (is_text_target(type)) return BsonValue(regclass_text(*oid));
    if (type == "regclass") return value;
    return std::unexpected(
        Error::cannot_coerce("cannot cast type regclass to " + display_type(type)));
  }
  return std::nullopt;
}

Result<BsonValue> cast_to_oid(const BsonValue& value) {
  if (value.is_int32())
    return BsonValue(static_cast<int64_t>(static_cast<uint32_t>(value.as_int32())));
  if (value.is_int64()) return oid_from_int64(value.as_int64());
  if (value.is_double()) {
    const double d = value.as_double();
    // NaN differs from itself and so fails here along with fractions. Infinities equal their own
    // truncation and go on to the clamp below.
    if (d != std::trunc(d)) return std::unexpected(unsupported_kind(value, "oid"));  // NaN too
    // Converting a double outside the int64 range is undefined behaviour, so such values are
    // clamped first. The upper literal rounds to 2^63 as a double, hence >=. Both clamped ends lie
    // outside the oid range, so oid_from_int64 rejects them.
    const int64_t v = d >= 9223372036854775807.0    ? INT64_MAX
                      : d <= -9223372036854775808.0 ? INT64_MIN
                                                    : static_cast<int64_t>(d);
    return oid_from_int64(v);
  }
  if (numeric::is_numeric_value(value)) {
    const auto text = numeric::numeric_text(value);
    const auto v = text ? read_int64(*text) : std::nullopt;
    if (!v) return std::unexpected(oid_out_of_range());
    return oid_from_int64(*v);
  }
  if (value.is_string()) {
    const std::string_view t = trim_white_space(value.as_string());
    const auto v = read_int64(t);
    if (!v) {
      return std::unexpected(
          Error::invalid_text("invalid input syntax for type oid: " + quoted(t)));
    }
    // Text gets no wrapping of negatives, unlike numbers: the string "-1" is out of range, while
    // the integer -1 gives 4294967295. That is why this path does not go through oid_from_int64.
    if (*v < 0 || *v > kMaxOid) return std::unexpected(oid_out_of_range());
    return BsonValue(*v);
  }
  return std::unexpected(unsupported_kind(value, "oid"));
}

Result<BsonValue> cast_to_regtype(const BsonValue& value) {
  if (value.is_string()) {
    const std::string& s = value.as_string();
    // pgtypes names are tried before the session's own types, so they win when both know the name.
    std::optional<int64_t> oid = pgtypes::oid_of_name(s);
    if (!oid) oid = user_type_or_array_oid(s);
    if (oid) return oid_document(kRegtypeField, *oid);
    const std::string_view t = trim_white_space(s);
    std::string_view element = t;
    // Only the error message depends on this: the array suffix is removed so that foo[] over a
    // declared but undefined foo reports the shell type foo instead of a missing type.
    if (element.size() >= 2 && element.ends_with("[]")) {
      element = trim_white_space(element.substr(0, element.size() - 2));
    }
    if (auto base = user_base_type(element); base && !base->defined) {
      return std::unexpected(
          Error::undefined_object("type " + quoted(base->name) + " is only a shell"));
    }
    return std::unexpected(Error::undefined_object("type " + quoted(t) + " does not exist"));
  }
  if (value.is_int32()) return oid_document(kRegtypeField, value.as_int32());
  if (value.is_int64()) return oid_document(kRegtypeField, value.as_int64());
  return std::unexpected(unsupported_kind(value, "regtype"));
}

Result<BsonValue> cast_to_regclass(const BsonValue& value) {
  if (value.is_int32()) return oid_document(kRegclassField, value.as_int32());
  if (value.is_int64()) return oid_document(kRegclassField, value.as_int64());
  if (!value.is_string()) {
    return std::unexpected(Error::cannot_coerce(
        "cannot cast type " + display_type(inferred_type(value)) + " to regclass"));
  }
  const std::string_view t = trim_white_space(value.as_string());
  // Digits within the oid range are taken as an oid without looking up a relation. Other text,
  // including a number in double quotes, is parsed as a name, so 42 is an oid but "42" names a
  // relation.
  if (auto v = read_int64(t); v && *v >= 0 && *v <= kMaxOid) {
    return oid_document(kRegclassField, *v);
  }
  auto names = parse_relation_name(t);
  if (!names) return std::unexpected(std::move(names.error()));
  if (names->size() > 3) {
    return std::unexpected(
        Error::parse("improper relation name (too many dotted names): " + std::string(t)));
  }
  const std::string& n = names->back();
  std::optional<int64_t> oid;
  std::string missing;
  if (names->size() == 1) {
    // The lookup order decides which relation a bare name means: the temporary one first, then the
    // session's other relations, then the catalog. The first match hides the later ones.
    oid = resolve_regclass(n, true);
    if (!oid) oid = resolve_regclass(n, false);
    if (!oid) oid = catalog_relation_oid(n);
    missing = n;
  } else {
    // The schema is the name just before the last, so a.b.c looks up c in b.
    const std::string& schema = (*names)[names->size() - 2];
    if (schema == "public") {
      oid = resolve_regclass(n, false);
    } else if (schema == "pg_temp" || schema.starts_with("pg_temp_")) {
      oid = resolve_regclass(n, true);
    } else if (schema == "pg_catalog") {
      oid = catalog_relation_oid(n);
    } else {
      // Relations of other schemas are looked up under the joined name, for example sales.orders,
      // whereas those in public are looked up by the bare name.
      oid = resolve_regclass(schema + "." + n, false);
    }
    // The error shows the names after case folding and unquoting, so Sales.Orders is reported as
    // sales.orders.
    missing = schema + "." + n;
  }
  if (!oid) return std::unexpected(Error::undefined_table(std::move(missing)));
  return oid_document(kRegclassField, *oid);
}

}  // namespace morvalen_pgplan::cast_detail
