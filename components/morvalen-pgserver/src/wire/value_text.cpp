// Text output of stored values, the client-encoding wrapper around every
// field, and the stored timestamp columns with their microseconds.
#include "morvalen_pgserver/value_text.h"

#include <charconv>
#include <memory>
#include <vector>

#include "character_text.h"
#include "halvern/types/format.h"
#include "morvalen_pgplan/array_literal.h"
#include "morvalen_pgplan/bytea.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/geo.h"
#include "morvalen_pgplan/interval.h"
#include "morvalen_pgplan/net.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgplan/stored_row.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/value_binary.h"
#include "value_binary_internal.h"

namespace morvalen_pgserver {
namespace {

using halvern::Result;
using halvern::api::results::DataRowEncoder;
using halvern::api::results::FieldFormat;
using halvern::api::results::FieldInfo;
using halvern::types::TypeKind;
using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using wire_bytes::oid::kBpchar;
using wire_bytes::oid::kChar;
using wire_bytes::oid::kCidr;
using wire_bytes::oid::kDate;
using wire_bytes::oid::kInet;
using wire_bytes::oid::kJson;
using wire_bytes::oid::kJsonb;
using wire_bytes::oid::kName;
using wire_bytes::oid::kRecord;
using wire_bytes::oid::kText;
using wire_bytes::oid::kTimestamp;
using wire_bytes::oid::kTimestamptz;
using wire_bytes::oid::kVarchar;

using Texts = std::vector<std::optional<std::string>>;

// PostgreSQL gives these two built-in types fixed OIDs. value_to_text needs them because a stored
// range string must be rewritten for the session's zone.
constexpr uint32_t kTstzrange = 3910;
constexpr uint32_t kTstzmultirange = 4534;
constexpr std::string_view kSubmsDate = "__subms_d";
constexpr std::string_view kSubmsMicros = "__subms_u";

// The static is built on the first call and then shared, so writing a field does not build a new
// Type. Callers hold a reference that stays valid until the program exits.
const halvern::types::Type& text_type() {
  static const halvern::types::Type t = halvern::types::Type::builtin(kText);
  return t;
}

// A text written as it is, never quoted as an array element.
Result<void> put_text(DataRowEncoder& enc, std::string_view text) {
  // Passing the text type instead of the column's own means an array or date column can send text
  // that is already finished. The column's declared type plays no part here.
  return enc.encode_field_with_type_and_format(text, text_type(), FieldFormat::Text);
}
// The int32 only gives the empty optional a type; a NULL field carries no value bytes.
Result<void> put_null(DataRowEncoder& enc) { return enc.encode_field(std::optional<int32_t>()); }

// The composite text of record fields: NULL as nothing, a field quoted
// when a reader would misread it, quotes and backslashes doubled inside.
std::string record_text(const BsonArray& fields) {
  // For example, the fields 1, NULL, "a b" and true give (1,,"a b",t). The comma is written before
  // the NULL check, so a NULL still holds its place between commas.
  std::string out = "(";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    const BsonValue& f = fields[i];
    if (f.is_null()) continue;
    // Fields show their output text: a boolean is t or f, not its cast.
    const std::string text = f.is_bool() ? (f.as_bool() ? "t" : "f") : value_text_form(f);
    // An empty text starts out quoted so it stays distinct from NULL: a record of one empty string
    // is ("") while one of a single NULL is ().
    bool quote = text.empty();
    for (char c : text) {
      quote = quote || c == '"' || c == '\\' || c == '(' || c == ')' || c == ',' || c == ' ' ||
              (c >= '\t' && c <= '\r');
    }
    if (!quote) {
      out += text;
      continue;
    }
    out.push_back('"');
    for (char c : text) {
      // The character is pushed once here and once more below, which doubles it: a"b becomes
      // "a""b" inside the outer quotes.
      if (c == '"' || c == '\\') out.push_back(c);
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back(')');
  return out;
}

// The Int64 under a document's only key.
std::optional<int64_t> only_int64(const BsonValue& v, std::string_view key) {
  const BsonDocument* d = v.get_if<BsonDocument>();
  // The size test comes before at(0), so an empty document is turned away before its first entry
  // is read. An Int32 under the right key does not match either.
  if (d == nullptr || d->size() != 1 || d->at(0).first != key || !d->at(0).second.is_int64())
    return std::nullopt;
  return d->at(0).second.as_int64();
}

std::optional<std::string> box_text(const BsonValue& v) {
  const BsonDocument* d = v.get_if<BsonDocument>();
  if (d == nullptr || d->size() != 1 || d->at(0).first != "__box") return std::nullopt;
  const BsonValue& a = d->at(0).second;
  // The element count and the kinds are both checked first, because the as_double calls below
  // index four elements and expect each to be a double. Other shapes give nothing, and kind_text
  // goes on to its next rule.
  if (!a.is_array() || a.as_array().size() != 4) return std::nullopt;
  for (const BsonValue& x : a.as_array())
    if (!x.is_double()) return std::nullopt;
  const BsonArray& n = a.as_array();
  return morvalen_pgplan::geo::box_text(
      {n[0].as_double(), n[1].as_double(), n[2].as_double(), n[3].as_double()});
}

// A NULL element becomes an empty optional, so the result has one entry per element in the same
// order and text_of is not called for a NULL.
Texts element_texts(const BsonArray& elements, auto&& text_of) {
  Texts out;
  out.reserve(elements.size());
  for (const BsonValue& e : elements) {
    if (e.is_null())
      out.emplace_back();
    else
      out.emplace_back(text_of(e));
  }
  return out;
}

// The text of an array, built level by level: each leaf is written by
// `text_of` and quoted as a cast of the array to text quotes it, so the
// wire and ::text show one text.
void nested_array_text(std::string& out, const BsonArray& elements, auto&& text_of) {
  // For example, [[1, null], [2, 3]] becomes {{1,NULL},{2,3}}. NULLs and inner arrays are handled
  // before text_of, so text_of receives only leaves, and the braces of inner levels are not
  // quoted.
  out.push_back('{');
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.push_back(',');
    const BsonValue& e = elements[i];
    if (e.is_null()) {
      out += "NULL";
    } else if (e.is_array()) {
      nested_array_text(out, e.as_array(), text_of);
    } else {
      out += morvalen_pgplan::quote_array_element(std::string(text_of(e)));
    }
  }
  out.push_back('}');
}

// An array's elements as one field (an element array is a level, not one
// quoted string).
Result<void> put_elements(DataRowEncoder& enc, const BsonArray& elements, auto&& text_of) {
  std::string out;
  nested_array_text(out, elements, text_of);
  return put_text(enc, out);
}

// Element texts (none for NULL) as one array field.
Result<void> put_element_texts(DataRowEncoder& enc, const Texts& texts) {
  // Unlike put_elements, this writes a single level: an element that is itself an array has
  // already become one text and is quoted as one member.
  std::string out = "{";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += texts[i] ? morvalen_pgplan::quote_array_element(*texts[i]) : std::string("NULL");
  }
  out.push_back('}');
  return put_text(enc, out);
}

// Column-type rules for array columns; nothing when none applies.
std::optional<Result<void>> array_column_text(DataRowEncoder& enc, const FieldInfo& field,
                                              const BsonArray& elements, const ValueFormat& fmt) {
  // The order of the rules matters, since the first that fits returns. An empty optional means no
  // rule applied and the caller goes on by stored kind, while a failed write is still an answer
  // and is passed on as such.
  const WireType& type = field.type;
  const auto cast_text = [](const BsonValue& e) { return value_text_form(e); };
  if (type.is_array()) {
    // Each record or composite element is one member of the array, so its whole text is quoted
    // together instead of being walked as an inner array level.
    auto member = array_member_type(type);
    if (member && (member->oid() == kRecord || member->kind() == TypeKind::Composite))
      return put_element_texts(enc, element_texts(elements, cast_text));
  }
  auto element = element_of_array_oid(type.oid());
  if (!element) return std::nullopt;
  if (*element == "inet" || *element == "cidr") {
    const bool cidr = *element == "cidr";
    return put_elements(enc, elements, [&](const BsonValue& e) {
      return e.is_string() ? morvalen_pgplan::net::text_out(e.as_string(), cidr)
                           : value_text_form(e);
    });
  }
  // The float8 rule below writes one level only, so an array holding an inner array must skip it
  // and be taken by a later rule.
  bool nested = false;
  for (const BsonValue& e : elements) nested = nested || e.is_array();
  if (*element == "float8" && !nested)
    return put_element_texts(enc, element_texts(elements, cast_text));
  // Strings are quoted as their cast to text quotes them.
  if (morvalen_pgplan::is_string_type(*element)) return put_elements(enc, elements, cast_text);
  // Date, time and range members are kept out of this branch even when they have a binary
  // encoding, because their text depends on the DateStyle or the session's zone, which
  // encode_binary is not given. They fall through to the rules below.
  if (binary_encodable(type)) {
    const WireType member = type.is_array() ? array_member_type(type).value_or(type) : type;
    const TypeKind mk = member.kind();
    if (!wire_bytes::is_datetime_oid(member.oid()) && mk != TypeKind::Range &&
        mk != TypeKind::Multirange) {
      // encode_binary takes a pointer to a whole value, so the elements are copied into a local
      // that lives until the call returns.
      BsonValue whole{BsonArray(elements)};
      return encode_binary(enc, type, &whole);
    }
  }
  if (*element == "box") return put_text(enc, value_text_form(BsonValue(BsonArray(elements))));
  // These element types hold instants, so their text depends on both the session's zone and its
  // style. A plain timestamp, further down, takes the style alone.
  if (*element == "timestamptz" || *element == "tstzrange" || *element == "tstzmultirange") {
    return put_elements(enc, elements, [&](const BsonValue& e) {
      return session_zone_text(e, *element, fmt.zone, fmt.style);
    });
  }
  // Dates and timestamps follow the DateStyle inside arrays as they do
  // alone.
  if (*element == "date") {
    return put_elements(enc, elements, [&](const BsonValue& e) {
      return e.is_string() ? morvalen_pgplan::render_date_styled(e.as_string(), fmt.style)
                           : value_text_form(e);
    });
  }
  if (*element == "timestamp") {
    return put_elements(enc, elements, [&](const BsonValue& e) {
      // An element the timestamp reader does not recognise falls back to its cast text instead of
      // failing the whole field.
      auto t = morvalen_pgplan::timestamp_value_text_styled(e, fmt.style);
      return t ? std::move(*t) : value_text_form(e);
    });
  }
  return put_elements(enc, elements, cast_text);
}

// An array value no column-type rule took.
Result<void> array_value_text(DataRowEncoder& enc, const BsonArray& elements) {
  for (const BsonValue& e : elements)
    if (e.is_array()) return put_text(enc, value_text_form(BsonValue(BsonArray(elements))));
  // This must come before front(), which needs at least one element.
  if (elements.empty()) return put_text(enc, "{}");
  // The first element picks the list type, and an element of another kind becomes NULL in the
  // typed lists below. If the first is itself NULL, as in [null, 1], none of them is chosen and
  // the general text path at the end writes the array.
  const BsonValue& first = elements.front();
  if (first.is_double()) {
    return enc.encode_field(element_texts(elements, [](const BsonValue& e) {
      return e.is_double() ? std::optional(morvalen_pgplan::geo::float8_text(e.as_double()))
                           : std::nullopt;
    }));
  }
  if (first.is_bool()) {
    std::vector<std::optional<bool>> list;
    for (const BsonValue& e : elements)
      list.push_back(e.is_bool() ? std::optional(e.as_bool()) : std::nullopt);
    return enc.encode_field(list);
  }
  if (first.is_int32()) {
    std::vector<std::optional<int32_t>> list;
    for (const BsonValue& e : elements)
      list.push_back(e.is_int32() ? std::optional(e.as_int32()) : std::nullopt);
    return enc.encode_field(list);
  }
  if (first.is_int64()) {
    std::vector<std::optional<int64_t>> list;
    for (const BsonValue& e : elements)
      list.push_back(e.is_int64() ? std::optional(e.as_int64()) : std::nullopt);
    return enc.encode_field(list);
  }
  const auto text_of = [](const BsonValue& e) {
    return e.is_string() ? e.as_string() : morvalen_pgplan::render_array_element(e);
  };
  return put_element_texts(enc, element_texts(elements, text_of));
}

// The text by the stored kind, after every rule by column type.
Result<void> kind_text(DataRowEncoder& enc, const BsonValue& v) {
  // The plain scalars first: every special form below is a document or a
  // date, so none of them is one of these.
  if (v.is_int32() || v.is_int64()) {
    // The longest Int64, -9223372036854775808, has 20 characters, so 24 bytes are enough and the
    // to_chars error code needs no check. to_chars writes no terminator, which is why the length
    // comes from the end pointer.
    char digits[24];
    const int64_t n = v.is_int32() ? v.as_int32() : v.as_int64();
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    return put_text(enc, std::string_view(digits, static_cast<size_t>(end - digits)));
  }
  if (v.is_string()) return put_text(enc, v.as_string());
  if (v.is_bool()) return put_text(enc, v.as_bool() ? "t" : "f");
  // The tests from here to box_text must stay ahead of the is_document branch, which turns a
  // document without the numeric field into NULL and would swallow these special forms.
  if (auto t = morvalen_pgplan::timestamp_value_text(v)) return put_text(enc, *t);
  if (auto ivl = morvalen_pgplan::Interval::from_bson(v))
    return put_text(enc, morvalen_pgplan::render_interval(*ivl));
  if (auto o = only_int64(v, "__regtype_oid"))
    return put_text(enc, morvalen_pgplan::regtype_text(*o));
  if (auto o = only_int64(v, "__regclass_oid"))
    return put_text(enc, morvalen_pgplan::regclass_text(*o));
  if (const BsonArray* fields = wire_bytes::record_fields(v))
    return put_text(enc, record_text(*fields));
  if (auto b = box_text(v)) return put_text(enc, *b);

  if (v.is_double()) return put_text(enc, morvalen_pgplan::geo::float8_text(v.as_double()));
  if (v.is_decimal())
    return put_text(enc, morvalen_pgplan::numeric::decimal_plain_text(v.as_decimal()));
  if (v.is_document()) {
    if (!v.as_document().contains(morvalen_pgplan::numeric::kNumericField)) return put_null(enc);
    return put_text(enc, morvalen_pgplan::numeric::numeric_text(v).value_or(""));
  }
  if (v.is_array()) return array_value_text(enc, v.as_array());
  if (const auto* b = v.get_if<morvalen_core::BsonBinary>())
    return put_text(enc, morvalen_pgplan::bytea::render_hex(b->bytes));
  // A stored null ends here, as does a kind that none of the rules above takes.
  return put_null(enc);
}

// One text-format field.
Result<void> value_to_text(DataRowEncoder& enc, const FieldInfo& field, const BsonValue* value,
                           const ValueFormat& fmt) {
  const WireType& type = field.type;
  const uint32_t oid = type.oid();
  // Rules by column type run first, and kind_text is the fallback. A null pointer, meaning no
  // value, passes over this block and becomes NULL just after it, so the code below can
  // dereference freely.
  if (value != nullptr) {
    if ((oid == kInet || oid == kCidr) && value->is_string())
      return put_text(enc, morvalen_pgplan::net::text_out(value->as_string(), oid == kCidr));
    if (value->is_array())
      if (auto done = array_column_text(enc, field, value->as_array(), fmt))
        return std::move(*done);
  }
  if (value == nullptr) return put_null(enc);
  const BsonValue& v = *value;
  if (oid == kTimestamptz) {
    if (v.is_string()) {
      // Stores written before kept timestamptz values past 9999 or BC as
      // their input text; one with its offset is an instant, shown in the
      // session's zone like any other.
      const auto wide = morvalen_pgplan::special_timestamp_text(v.as_string());
      // Both infinity and -infinity end with this word. They name no instant to shift between
      // zones, so they are left to the styled text rendering below.
      const auto read = wide && !wide->ends_with("infinity")
                            ? morvalen_pgplan::read_timestamp_any_year(v.as_string())
                            : std::nullopt;
      int64_t utc = 0;
      // The offset is in seconds and the local time in microseconds. A local 12:00 at offset 7200
      // loses 7,200,000,000 and becomes 10:00 UTC; that product does not fit in 32 bits, hence the
      // widening to int64_t. Without an offset, or if the subtraction overflows, the stored text
      // is rendered with the style only.
      if (read && read->offset &&
          !__builtin_sub_overflow(read->local_micros, int64_t{*read->offset} * 1'000'000, &utc))
        return put_text(enc, morvalen_pgplan::render_timestamptz_styled(utc, fmt.zone, fmt.style));
      return put_text(enc, morvalen_pgplan::render_timestamp_styled(v.as_string(), fmt.style));
    }
    if (v.is_null()) return put_null(enc);
    if (auto t = morvalen_pgplan::timestamptz_value_text_styled(v, fmt.zone, fmt.style))
      return put_text(enc, *t);
    return kind_text(enc, v);
  }
  if ((oid == kTstzrange || oid == kTstzmultirange) && v.is_string())
    return put_text(enc, session_zone_text(v, oid == kTstzrange ? "tstzrange" : "tstzmultirange",
                                           fmt.zone, fmt.style));
  if (oid == kDate && v.is_string())
    return put_text(enc, morvalen_pgplan::render_date_styled(v.as_string(), fmt.style));
  if (oid == kTimestamp)
    if (auto t = morvalen_pgplan::timestamp_value_text_styled(v, fmt.style))
      return put_text(enc, *t);
  return kind_text(enc, v);
}

// Blank padding of character(n): the text padded to n characters.
std::optional<BsonValue> padded(const FieldInfo& field, const BsonValue* value) {
  // PostgreSQL stores the length n of character(n) as n + 4, so character(5) has modifier 9. A
  // modifier of 4 or less, such as -1 for no length, means no padding, and the test also keeps the
  // subtraction below from going negative.
  if (field.type.oid() != kBpchar || field.type_modifier <= 4 || value == nullptr ||
      !value->is_string())
    return std::nullopt;
  const std::string& s = value->as_string();
  const size_t want = static_cast<size_t>(field.type_modifier - 4);
  // Lengths are compared in characters, not bytes, so multibyte text is padded correctly. Text
  // already at or over the length is left alone; nothing is cut here.
  if (character_count(s) >= want) return std::nullopt;
  return BsonValue(pad_chars(s, want));
}

// Whether `v` is an array with no element at any depth, such as [[], []]:
// it has no dimensions, so it reads as {} in every format.
bool without_elements(const BsonValue& v) {
  // A scalar or a NULL counts as an element, so [[], [null]] gives false. For [] the loop does not
  // run and the answer is true.
  if (!v.is_array()) return false;
  for (const BsonValue& e : v.as_array())
    if (!without_elements(e)) return false;
  return true;
}

Result<void> convert_value(DataRowEncoder& enc, const FieldInfo& field, const BsonValue* value,
                           const ValueFormat& fmt) {
  // pad and empty own the replacement values that the value pointer may be moved to, so they are
  // declared at function level and outlive the encoding call. The replacements are made before the
  // format is chosen, so text and binary see the same value.
  std::optional<BsonValue> pad = padded(field, value);
  if (pad) value = &*pad;
  std::optional<BsonValue> empty;
  if (value != nullptr && value->is_array() && !value->as_array().empty() &&
      without_elements(*value)) {
    empty = BsonValue(BsonArray{});
    value = &*empty;
  }
  if (field.format == FieldFormat::Binary) return encode_binary(enc, field.type, value);
  return value_to_text(enc, field, value, fmt);
}

// The binary form of these types is itself character data, so encode_field_value must convert it
// to the client encoding even in binary format. Enums are recognised by kind because their OIDs
// are assigned when each type is created.
bool text_like_field(const FieldInfo& field) {
  switch (field.type.oid()) {
    case kChar:
    case kName:
    case kText:
    case kJson:
    case kBpchar:
    case kVarchar:
    case kJsonb:
      return true;
    default:
      return field.type.kind() == TypeKind::Enum;
  }
}

}  // namespace

// This and record_text call each other, so a record inside a record is written from the inside
// out. A cast that fails or yields something other than a string gives an empty text, not an
// error.
std::string value_text_form(const BsonValue& value) {
  if (const BsonArray* fields = wire_bytes::record_fields(value)) return record_text(*fields);
  auto text = morvalen_pgplan::cast_value(value, "text");
  if (text && text->is_string()) return std::move(text->as_string());
  return {};
}

Result<void> encode_field_value(DataRowEncoder& enc, const FieldInfo& field, const BsonValue* value,
                                const ValueFormat& fmt) {
  // Only these two encodings are converted here; for any other setting the bytes go out as they
  // are stored.
  const bool converts =
      fmt.encoding == encoding::Kind::Latin1 || fmt.encoding == encoding::Kind::Latin9;
  if (!converts || (field.format == FieldFormat::Binary && !text_like_field(field)))
    return convert_value(enc, field, value, fmt);
  // The field is first written to a one-column row of its own with the same FieldInfo, so the
  // conversion works on finished bytes whatever rule made them. The caller's encoder stays
  // untouched until the outcome is known.
  DataRowEncoder scratch(std::make_shared<const std::vector<FieldInfo>>(1, field));
  auto ok = convert_value(scratch, field, value, fmt);
  if (!ok) return ok;
  const std::string bytes = scratch.finish().values;
  // A data row field starts with a four-byte big-endian length, and NULL is length -1 with no
  // bytes after it. A set sign bit in the first byte therefore means NULL. The text abc arrives as
  // 00 00 00 03 61 62 63, and the conversion starts after those four bytes.
  if (bytes.size() < 4 || static_cast<int8_t>(bytes[0]) < 0) return put_null(enc);
  auto converted = encoding::encode(fmt.encoding, std::string_view(bytes).substr(4));
  if (!converted) return std::unexpected(untranslatable_char(converted.error(), fmt.encoding));
  // The length is written anew because conversion can change it: é takes two bytes in UTF-8 and
  // one in Latin-1.
  return enc.encode_field_bytes(*converted);
}

std::optional<std::string> timestamp_text(const BsonDocument& row, std::string_view column) {
  auto micros = morvalen_pgplan::stored_timestamp_micros(row, column);
  if (!micros) return std::nullopt;
  return morvalen_pgplan::render_timestamp(*micros);
}

std::optional<std::string> timestamptz_text(const BsonDocument& row, std::string_view column,
                                            const morvalen_pgplan::TimeZoneSetting& zone) {
  auto micros = morvalen_pgplan::stored_timestamp_micros(row, column);
  if (!micros) return std::nullopt;
  return morvalen_pgplan::render_timestamptz(*micros, zone);
}

std::optional<BsonValue> copy_reassemble(const BsonDocument& row, std::string_view column,
                                         const WireType& type) {
  // An absent column gives no value at all, while a column stored as null is returned as a null
  // value, so the caller can tell them apart.
  const BsonValue* v = row.get(column);
  if (v == nullptr) return std::nullopt;
  // A BSON date holds whole milliseconds, so the remaining microseconds are in a companion column.
  // For a time ending in .123456 the date keeps .123 and the companion 456, and the result is a
  // document holding both.
  if ((type.oid() == kTimestamp || type.oid() == kTimestamptz) &&
      v->get_if<morvalen_core::BsonDateTime>() != nullptr) {
    const BsonValue* c = row.get(morvalen_pgplan::companion_name(column));
    std::optional<int64_t> us;
    if (c != nullptr && c->is_int32()) us = c->as_int32();
    if (c != nullptr && c->is_int64()) us = c->as_int64();
    // Zero adds nothing to the date, so the plain date is returned in that case, as it is for a
    // missing, non-integer or out-of-range companion. The bounds also make the narrowing to
    // int32_t below lossless.
    if (us && *us >= 1 && *us <= 999) {
      BsonDocument d;
      d.append(std::string(kSubmsDate), *v);
      d.append(std::string(kSubmsMicros), static_cast<int32_t>(*us));
      return BsonValue(std::move(d));
    }
  }
  return *v;
}

}  // namespace morvalen_pgserver
