// Binary forms of one stored value of a given type, of arrays of any
// depth, of ranges, multiranges and records, and the element and field
// types these need.
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/interval.h"
#include "morvalen_pgplan/net.h"
#include "morvalen_pgplan/range.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgplan/uuid.h"
#include "morvalen_pgplan/white_space.h"
#include "morvalen_pgserver/type_resolution.h"
#include "morvalen_pgserver/value_binary.h"
#include "value_binary_internal.h"

namespace morvalen_pgserver {
namespace {

using halvern::types::TypeKind;
using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using namespace wire_bytes;

// Counts and lengths travel as signed 32-bit words, and the length word 0xFFFFFFFF (-1) marks a
// null. Sizes above this limit are refused before the narrowing cast, which would otherwise write
// a wrong length.
constexpr size_t kMaxCount = static_cast<size_t>(std::numeric_limits<int32_t>::max());
constexpr std::string_view kRecordKey = "__record";
constexpr std::string_view kRecordTypesKey = "__record_types";
// Distance from a user type's OID to the OID of its array type: registry_type gives an element
// with OID 100001 the array OID 200001.
constexpr uint32_t kUserArrayOffset = 100000;

struct BuiltinRange {
  uint32_t oid;
  std::string_view name;
};
// Ranges and multiranges share this table; range_subtype tells them apart afterwards by asking for
// a multirange's member.
constexpr BuiltinRange kBuiltinRanges[] = {
    {3904, "int4range"},      {3906, "numrange"},       {3908, "tsrange"},
    {3910, "tstzrange"},      {3912, "daterange"},      {3926, "int8range"},
    {4451, "int4multirange"}, {4532, "nummultirange"},  {4533, "tsmultirange"},
    {4534, "tstzmultirange"}, {4535, "datemultirange"}, {4536, "int8multirange"},
};

std::optional<std::string_view> builtin_range_name(uint32_t oid) {
  for (const auto& r : kBuiltinRanges)
    if (r.oid == oid) return r.name;
  return std::nullopt;
}

// A range's subtype: its planner name and its type.
struct Subtype {
  std::string name;
  WireType type;
};

// The field types a record names under "__record_types", when every entry
// is a String.
std::optional<std::vector<std::string>> recorded_field_types(const BsonValue& value) {
  // The value must already have passed record_fields, since nothing here checks that it is a
  // document.
  const BsonValue* types = value.as_document().get(kRecordTypesKey);
  if (types == nullptr || !types->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const BsonValue& t : types->as_array()) {
    // One entry that is not a String discards the whole list, and record_binary then derives the
    // types from the stored values instead.
    if (!t.is_string()) return std::nullopt;
    out.push_back(t.as_string());
  }
  return out;
}

WireType unknown_type() { return WireType::builtin(oid::kUnknown); }

// Last resort for a record with neither a declared type nor recorded names. Strings come out as
// unknown, which scalar_binary sends as plain text. A nested record or array also comes out as
// unknown, is refused there, and so leaves the whole record without a binary form. For a null
// field the type only supplies the OID.
WireType type_of_stored(const BsonValue& v) {
  if (v.is_int32()) return WireType::builtin(oid::kInt4);
  if (v.is_int64()) return WireType::builtin(oid::kInt8);
  if (v.is_double()) return WireType::builtin(oid::kFloat8);
  if (v.is_bool()) return WireType::builtin(oid::kBool);
  if (v.is_decimal()) return wire_type("numeric");
  if (v.is_document() && v.as_document().contains("__numeric")) return wire_type("numeric");
  if (v.get_if<morvalen_core::BsonBinary>() != nullptr) return WireType::builtin(oid::kBytea);
  return unknown_type();
}

// Writes the field count, then for each field its type OID, a length word and the bytes. Field
// types come from the composite's detail, else from the recorded names, else from the stored
// values. A single field without a binary form fails the whole record, so a partial one is never
// returned.
std::optional<std::string> record_binary(const BsonValue& value, const WireType& type) {
  const BsonArray* fields = record_fields(value);
  if (fields == nullptr) return std::nullopt;
  std::vector<WireType> types;
  if (type.kind() == TypeKind::Composite) {
    const WireTypeDetail* detail = detail_of(type);
    // A composite without detail has no field list to encode by, so the type must have been
    // resolved through with_session_detail, type_for_name or a detailed parent.
    if (detail == nullptr) return std::nullopt;
    types = detail->fields;
  } else if (auto names = recorded_field_types(value)) {
    for (const std::string& n : *names)
      types.push_back(n == "unknown" ? unknown_type() : type_for_name(n));
  } else {
    for (const BsonValue& f : *fields) types.push_back(type_of_stored(f));
  }
  // A count that differs from the field types would write a header that
  // does not match the fields that follow.
  if (fields->size() > kMaxCount || fields->size() != types.size()) return std::nullopt;
  std::string out;
  put_be32(out, static_cast<uint32_t>(fields->size()));
  for (size_t i = 0; i < fields->size(); ++i) {
    put_be32(out, types[i].oid());
    const BsonValue& f = (*fields)[i];
    // Nulls are handled before element_binary, which answers nullopt for them and would fail the
    // record. A null field still carries its OID, then the length -1 and no bytes.
    if (f.is_null()) {
      put_be32(out, 0xFFFFFFFF);
      continue;
    }
    auto bytes = element_binary(f, types[i]);
    if (!bytes || bytes->size() > kMaxCount) return std::nullopt;
    put_sized(out, *bytes);
  }
  return out;
}

// Declared early because its definition needs bound_binary, which comes later.
std::optional<std::string> range_bytes(std::string_view text, const Subtype& subtype);

// Writes the member count, then each member as a sized range. With no members the result is just
// four zero bytes.
std::optional<std::string> multirange_binary(std::string_view text, const Subtype& subtype) {
  auto members = morvalen_pgplan::range::split_members(text);
  if (!members || members->size() > kMaxCount) return std::nullopt;
  std::string out;
  put_be32(out, static_cast<uint32_t>(members->size()));
  for (const std::string& m : *members) {
    auto bytes = range_bytes(m, subtype);
    if (!bytes || bytes->size() > kMaxCount) return std::nullopt;
    put_sized(out, *bytes);
  }
  return out;
}

// A regclass or regtype value: its OID under `key`, or a bare number.
std::optional<int64_t> reg_oid(const BsonValue& v, std::string_view key) {
  const BsonDocument* d = v.get_if<BsonDocument>();
  if (d == nullptr) return integral_in(v, 0, std::numeric_limits<uint32_t>::max());
  // The document must hold the expected key and nothing else, so a regtype document is refused for
  // a regclass column.
  if (d->size() != 1 || d->at(0).first != key) return std::nullopt;
  return integral_in(d->at(0).second, 0, std::numeric_limits<uint32_t>::max());
}

// Takes an optional so that a failed parse or range check passes straight through as nullopt. The
// cast keeps the two's complement bits, so -1 becomes FF FF FF FF; it also drops any higher bits,
// which is why the integer cases bound the value with integral_in first.
std::optional<std::string> be32_bytes(std::optional<int64_t> n) {
  if (!n) return std::nullopt;
  std::string out;
  put_be32(out, static_cast<uint32_t>(*n));
  return out;
}
std::optional<std::string> be64_bytes(std::optional<int64_t> n) {
  if (!n) return std::nullopt;
  std::string out;
  put_be64(out, static_cast<uint64_t>(*n));
  return out;
}

}  // namespace

std::optional<std::string> wire_bytes::scalar_binary(const BsonValue& v, uint32_t type_oid) {
  // Null when the value is not a String; cases that read text test it before use.
  const std::string* s = v.is_string() ? &v.as_string() : nullptr;
  switch (type_oid) {
    case oid::kBool:
      if (!v.is_bool()) return std::nullopt;
      return std::string(1, v.as_bool() ? 1 : 0);
    case oid::kBytea:
      if (const auto* b = v.get_if<morvalen_core::BsonBinary>()) return b->bytes;
      return std::nullopt;
    case oid::kChar:
    case oid::kName:
    case oid::kText:
    case oid::kUnknown:
    case oid::kBpchar:
    case oid::kVarchar:
      if (s == nullptr) return std::nullopt;
      return *s;
    case oid::kInt8:
      return be64_bytes(integral(v));
    case oid::kInt2: {
      auto n =
          integral_in(v, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max());
      if (!n) return std::nullopt;
      std::string out;
      put_be16(out, static_cast<uint16_t>(*n));
      return out;
    }
    case oid::kInt4:
      return be32_bytes(
          integral_in(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    case oid::kOid:
      // The bounds are compared as 64-bit numbers, so OIDs above 2147483647 pass and negative ones
      // are refused.
      return be32_bytes(integral_in(v, 0, std::numeric_limits<uint32_t>::max()));
    case oid::kJson:
    case oid::kJsonb:
      if (s == nullptr) return std::nullopt;
      return json_binary(*s, type_oid == oid::kJsonb);
    case oid::kCidr:
    case oid::kInet:
      if (s == nullptr) return std::nullopt;
      return morvalen_pgplan::net::to_wire(*s, type_oid == oid::kCidr);
    case oid::kFloat4:
    case oid::kFloat8: {
      auto d = float_of(v);
      if (!d) return std::nullopt;
      std::string out;
      if (type_oid == oid::kFloat4)
        put_float4(out, *d);
      else
        put_float8(out, *d);
      return out;
    }
    case oid::kDate:
      if (s == nullptr) return std::nullopt;
      return be32_bytes(morvalen_pgplan::date_to_pg_days(*s));
    case oid::kTime:
      if (s == nullptr) return std::nullopt;
      return be64_bytes(morvalen_pgplan::time_to_pg_micros(*s));
    case oid::kTimestamp:
    case oid::kTimestamptz:
      // A String is parsed as timestamp text, and every other kind goes to the BSON conversion.
      // Both timestamp types share one layout, a 64-bit count of microseconds.
      return be64_bytes(s != nullptr ? morvalen_pgplan::timestamp_text_to_pg_micros(*s)
                                     : morvalen_pgplan::timestamp_bson_to_pg_micros(v));
    case oid::kInterval: {
      auto ivl = morvalen_pgplan::Interval::from_bson(v);
      if (!ivl) return std::nullopt;
      std::string out;
      // The field order is fixed: 8 bytes of microseconds, 4 of days, 4 of months. One month, two
      // days and three seconds go out as 3000000, 2, 1. The parts stay separate because days and
      // months have no fixed length.
      put_be64(out, static_cast<uint64_t>(ivl->micros));
      put_be32(out, static_cast<uint32_t>(ivl->days));
      put_be32(out, static_cast<uint32_t>(ivl->months));
      return out;
    }
    case oid::kTimetz: {
      if (s == nullptr) return std::nullopt;
      // The offset is cut off first so that only the clock part reaches the time parser.
      auto split = morvalen_pgplan::split_trailing_offset(*s);
      auto micros = morvalen_pgplan::time_to_pg_micros(split.rest);
      if (!micros) return std::nullopt;
      std::string out;
      put_be64(out, static_cast<uint64_t>(*micros));
      // The wire counts the zone in seconds west of UTC, the opposite sign of the written offset:
      // 7200 east goes out as -7200. A text without an offset is sent as zone 0.
      put_be32(out, static_cast<uint32_t>(-split.offset.value_or(0)));
      return out;
    }
    case oid::kNumeric: {
      // The value is turned into decimal text first, so stored numerics and numeric range bounds
      // share the encoder numeric_binary.
      auto t = numeric_text_of(v);
      if (!t) return std::nullopt;
      return numeric_binary(*t);
    }
    case oid::kUuid:
      if (s == nullptr) return std::nullopt;
      return morvalen_pgplan::uuid_to_wire(*s);
    case oid::kBox: {
      // The stored corners, upper right then lower left, as box_send writes
      // them.
      const BsonDocument* d = v.get_if<BsonDocument>();
      if (d == nullptr || d->size() != 1 || d->at(0).first != "__box") return std::nullopt;
      const BsonValue& corners = d->at(0).second;
      if (!corners.is_array() || corners.as_array().size() != 4) return std::nullopt;
      std::string out;
      for (const BsonValue& x : corners.as_array()) {
        // Only Doubles are accepted as coordinates; an integer leaves the box without a binary
        // form. The four values follow each other without length words, 32 bytes in all.
        if (!x.is_double()) return std::nullopt;
        put_float8(out, x.as_double());
      }
      return out;
    }
    case oid::kRegclass:
    case oid::kRegtype:
      // The OID itself, as oid sends it: no name is looked up.
      return be32_bytes(
          reg_oid(v, type_oid == oid::kRegclass ? "__regclass_oid" : "__regtype_oid"));
    default:
      // Nullopt tells the caller that the type has no binary layout here. User types that
      // element_binary could not resolve also end up at this point.
      return std::nullopt;
  }
}

namespace {

// A decimal integer bound: optional sign, digits only, within the type.
template <typename T>
std::optional<int64_t> integer_bound(std::string_view text) {
  text = morvalen_pgplan::trim_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  // The template type sets the accepted range, so int4 bounds are limited to 32 bits before they
  // are widened.
  T value{};
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // The error code catches overflow, such as 2147483648 for int32_t, and the end pointer catches
  // trailing characters, such as the x in 12x.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  if (text.front() == '-' && text.size() == 1) return std::nullopt;
  return static_cast<int64_t>(value);
}

// Encodes one bound without its length word, which range_bytes adds. Common subtypes are parsed
// directly from the text; the rest are cast to a stored value and go back through element_binary,
// so they get the same bytes as a plain column value.
std::optional<std::string> bound_binary(std::string_view bound, const Subtype& subtype) {
  const std::string& element = subtype.name;
  // An enum bound is its label, already checked when it was stored.
  if (subtype.type.kind() == TypeKind::Enum) return std::string(bound);
  if (element == "int4") return be32_bytes(integer_bound<int32_t>(bound));
  if (element == "int8") return be64_bytes(integer_bound<int64_t>(bound));
  if (element == "date") return be32_bytes(morvalen_pgplan::date_to_pg_days(bound));
  if (element == "numeric") return numeric_binary(bound);
  if (element == "timestamp" || element == "timestamptz")
    return be64_bytes(morvalen_pgplan::timestamp_text_to_pg_micros(bound));
  // Bounds of other subtypes are stored as UTC texts: read them in UTC.
  auto value =
      morvalen_pgplan::cast_text_to(bound, element, morvalen_pgplan::TimeZoneSetting::utc());
  if (!value) return std::nullopt;
  return element_binary(*value, subtype.type);
}

// Appends the leaves of `level` at `depth`; false when a leaf has no
// binary form or the array is not rectangular.
bool walk(std::span<const BsonValue> level, size_t depth, const std::vector<size_t>& dims,
          const WireType& element, std::string& out, bool& has_null) {
  // For [[1,2],[3]] the dimensions are 2 and 2, so the second row, of length 1, fails here.
  if (level.size() != dims[depth]) return false;
  if (depth + 1 < dims.size()) {
    for (const BsonValue& e : level) {
      // A null in place of a whole row is refused too, since nulls are only allowed among the
      // leaves.
      if (!e.is_array()) return false;
      if (!walk(e.as_array(), depth + 1, dims, element, out, has_null)) return false;
    }
    return true;
  }
  for (const BsonValue& e : level) {
    if (e.is_null()) {
      // The flag belongs in the header, which is why array_binary writes the header only after
      // this walk has finished.
      has_null = true;
      put_be32(out, 0xFFFFFFFF);
      continue;
    }
    auto bytes = element_binary(e, element);
    if (!bytes || bytes->size() > kMaxCount) return false;
    put_sized(out, *bytes);
  }
  return true;
}

}  // namespace

namespace wire_bytes {

const BsonArray* record_fields(const BsonValue& value) {
  const BsonDocument* d = value.get_if<BsonDocument>();
  // More than two keys cannot be a record, and with two keys the second must be the types list.
  // The returned pointer refers into the value and lives only as long as it does.
  if (d == nullptr || d->empty() || d->size() > 2) return nullptr;
  const BsonValue* fields = d->get(kRecordKey);
  if (fields == nullptr || !fields->is_array()) return nullptr;
  if (d->size() == 2 && !d->contains(kRecordTypesKey)) return nullptr;
  return &fields->as_array();
}

}  // namespace wire_bytes

namespace {

// The subtype of a range or multirange type: a built-in's from the fixed
// tables, a user type's from the detail it carries.
std::optional<Subtype> range_subtype(const WireType& type) {
  // Built-in ranges are found by OID because detailed leaves built-in types without detail.
  if (auto name = builtin_range_name(type.oid())) {
    std::string range(*name);
    // A multirange is first reduced to its range: int4multirange gives int4range, whose element is
    // int4.
    if (auto member = morvalen_pgplan::range::multirange_member(range)) range = *member;
    auto element = morvalen_pgplan::range::range_element(range);
    if (!element) return std::nullopt;
    return Subtype{element->type, wire_type(element->type)};
  }
  const WireTypeDetail* detail = detail_of(type);
  if (detail == nullptr || !detail->member) return std::nullopt;
  return Subtype{detail->subtype, *detail->member};
}

}  // namespace

// Central dispatch for one value, re-entered for record fields, array leaves and some range
// bounds. Types with a structure of their own are handled first; what remains goes to
// scalar_binary by OID. Null gives nullopt here because the containers write the -1 length
// themselves.
std::optional<std::string> element_binary(const BsonValue& value, const WireType& type) {
  if (value.is_null()) return std::nullopt;
  const TypeKind kind = type.kind();
  // The anonymous record type is recognised by its OID and declared composites by their kind;
  // record_binary then chooses the source of the field types.
  if (type.oid() == oid::kRecord || kind == TypeKind::Composite) return record_binary(value, type);
  // Extension types have the kind Simple and an OID that scalar_binary has no case for, so they
  // must be caught before the fall-through.
  if (const WireTypeDetail* detail = detail_of(type);
      detail != nullptr && detail->extension != morvalen_pgplan::ExtensionType::None) {
    if (!value.is_string()) return std::nullopt;
    return extension_binary(detail->extension, value.as_string());
  }
  if (kind == TypeKind::Enum) {
    if (!value.is_string()) return std::nullopt;
    return value.as_string();
  }
  // An array inside a record or another container.
  if (type.is_array()) {
    auto member = array_member_type(type);
    if (!member || !value.is_array()) return std::nullopt;
    return array_binary(value.as_array(), *member);
  }
  if (kind == TypeKind::Range || kind == TypeKind::Multirange) {
    // Without a known subtype the value falls through to scalar_binary, which has no range cases
    // and answers nullopt.
    if (auto subtype = range_subtype(type)) {
      if (!value.is_string()) return std::nullopt;
      if (kind == TypeKind::Multirange) return multirange_binary(value.as_string(), *subtype);
      return range_bytes(value.as_string(), *subtype);
    }
  }
  return scalar_binary(value, type.oid());
}

// Layout: number of dimensions, null flag, element OID, then a length and lower bound for each
// dimension, then the sized leaves.
std::optional<std::string> array_binary(std::span<const BsonValue> elements,
                                        const WireType& element_type) {
  std::vector<size_t> dims;
  std::span<const BsonValue> level = elements;
  // Follows the first element down to find the shape: [[1,2,3],[4,5,6]] gives 2 and 3. An empty
  // inner array ends the descent without adding a dimension, so [[]] is measured as 1, and its
  // inner array is then treated as a leaf, which an int4 element type refuses.
  while (!level.empty()) {
    dims.push_back(level.size());
    if (!level.front().is_array()) break;
    level = level.front().as_array();
  }
  std::string body;
  bool has_null = false;
  // An empty array has no dimensions, and walk would index past the end of them. It is sent as the
  // 12 header bytes alone, with zero dimensions.
  if (!dims.empty() && !walk(elements, 0, dims, element_type, body, has_null)) return std::nullopt;
  std::string out;
  put_be32(out, static_cast<uint32_t>(dims.size()));
  put_be32(out, has_null ? 1 : 0);
  put_be32(out, element_type.oid());
  for (size_t d : dims) {
    put_be32(out, static_cast<uint32_t>(d));
    // Each dimension's lower bound is written as 1, because the nested arrays hold no subscripts
    // of their own.
    put_be32(out, 1);
  }
  out += body;
  return out;
}

namespace {

// Writes a flag byte, then each finite bound with its length. For int4, [1,10) gives flag 0x02,
// then length 4 with value 1 and length 4 with value 10, 17 bytes in all.
std::optional<std::string> range_bytes(std::string_view text, const Subtype& subtype) {
  auto r = morvalen_pgplan::range::parse_literal(text);
  if (!r) return std::nullopt;
  // An empty range is the flag 0x01 alone; no bounds may follow it.
  if (r->empty) return std::string(1, 0x01);
  uint8_t flags = 0;
  if (r->lower_inc) flags |= 0x02;
  if (r->upper_inc) flags |= 0x04;
  if (!r->lower) flags |= 0x08;
  if (!r->upper) flags |= 0x10;
  std::string out(1, static_cast<char>(flags));
  for (const auto* bound : {&r->lower, &r->upper}) {
    // An infinite bound is told by its flag only, 0x08 for lower and 0x10 for upper, and takes no
    // bytes. The lower bound must come first, as the reader relies on the flags and this order.
    if (!*bound) continue;
    auto bytes = bound_binary(**bound, subtype);
    if (!bytes || bytes->size() > kMaxCount) return std::nullopt;
    put_sized(out, *bytes);
  }
  return out;
}

// Deep enough for any type a user can declare; a deeper nesting is left
// without detail rather than followed further.
constexpr int kMaxDetailDepth = 32;

// detailed and make_detail call each other for nested types, so one has to be declared ahead.
WireType detailed(const WireType& type, int depth);

// The type a name denotes, as the registries say, without detail.
WireType registry_type(std::string_view name) {
  using morvalen_pgplan::user_composite;
  // The lookup uses the name without its [] suffix; the array type is then built around the
  // element found.
  std::string_view bare = name;
  const bool array = bare.ends_with("[]");
  if (array) bare.remove_suffix(2);
  std::optional<WireType> element;
  if (auto c = user_composite(bare)) {
    element = WireType::custom(std::string(bare), static_cast<uint32_t>(c->oid), "public",
                               TypeKind::Composite);
  } else if (auto oid = morvalen_pgplan::user_type_oid(bare)) {
    // Simple stays for a user type that is no enum, range or multirange; make_detail later checks
    // whether an extension supplies it.
    TypeKind kind = TypeKind::Simple;
    if (morvalen_pgplan::user_enum(bare, false))
      kind = TypeKind::Enum;
    else if (morvalen_pgplan::user_range_subtype(bare))
      kind = TypeKind::Range;
    else if (morvalen_pgplan::user_multirange_member(bare))
      kind = TypeKind::Multirange;
    element = WireType::custom(std::string(bare), static_cast<uint32_t>(*oid), "public", kind);
  }
  // Not a user type, so the whole name, suffix included, is resolved by wire_type.
  if (!element) return wire_type(name);
  if (!array) return *element;
  // An array of mood is named _mood and keeps the element's OID, which registry_member uses to
  // find its way back.
  return WireType::custom("_" + std::string(element->name()), element->oid() + kUserArrayOffset,
                          "public", TypeKind::Array, element->oid());
}

// The element of a user array type, as the registries say.
std::optional<WireType> registry_member(const WireType& array_type) {
  std::string_view name = array_type.name();
  if (name.starts_with('_')) name.remove_prefix(1);
  WireType t = registry_type(qualified_type_name(array_type.schema(), name));
  // The name alone is not proof: a type found under it with another OID is not this array's
  // element.
  if (t.oid() != array_type.element_oid()) return std::nullopt;
  // Rebuilt because registry_type puts every user type in public, while the element should carry
  // the array's schema and unqualified name.
  return WireType::custom(std::string(name), t.oid(), std::string(array_type.schema()), t.kind());
}

// Collects what the encoders need to know about a type beyond its OID. Null means that nothing is
// needed or the registries do not know the type; detailed then returns the type unchanged.
std::shared_ptr<const WireTypeDetail> make_detail(const WireType& type, int depth) {
  auto d = std::make_shared<WireTypeDetail>();
  const std::string qualified = qualified_type_name(type.schema(), type.name());
  switch (type.kind()) {
    case TypeKind::Array: {
      // A built-in element needs no detail, because array_member_type finds it by OID.
      if (WireType::from_oid(type.element_oid())) return nullptr;
      auto member = registry_member(type);
      if (!member) return nullptr;
      d->member = detailed(*member, depth + 1);
      return d;
    }
    case TypeKind::Composite: {
      auto composite = morvalen_pgplan::user_composite(qualified);
      if (!composite) return nullptr;
      // Field order must be kept, since record_binary pairs stored fields with these types by
      // position.
      for (const auto& field : composite->fields)
        d->fields.push_back(detailed(registry_type(field.second), depth + 1));
      return d;
    }
    case TypeKind::Range:
    case TypeKind::Multirange: {
      std::optional<std::string> range = qualified;
      // A multirange is reduced to its range first, so for both kinds the member holds the subtype
      // of the bounds, never the range itself.
      if (type.kind() == TypeKind::Multirange)
        range = morvalen_pgplan::range::multirange_member(qualified);
      auto element = range ? morvalen_pgplan::range::range_element(*range) : std::nullopt;
      if (!element) return nullptr;
      d->subtype = element->type;
      d->member = detailed(registry_type(element->type), depth + 1);
      return d;
    }
    case TypeKind::Simple:
      d->extension = morvalen_pgplan::extension_type(qualified);
      if (d->extension == morvalen_pgplan::ExtensionType::None) return nullptr;
      return d;
    default:
      return nullptr;  // an enum's values are their labels
  }
}

WireType detailed(const WireType& type, int depth) {
  // Existing detail is kept as it is. The depth limit also ends the recursion for types that lead
  // back to themselves: levels 0 to 32 are resolved, deeper ones stay bare.
  if (type.detail() != nullptr || depth > kMaxDetailDepth) return type;
  if (halvern::types::find_builtin(type.oid()) != nullptr) return type;
  auto detail = make_detail(type, depth);
  if (!detail) return type;
  return type.with_detail(std::move(detail));
}

}  // namespace

// Entry point for callers that hold only a range's name and text; the subtype is resolved afresh
// on each call.
std::optional<std::string> range_binary(std::string_view text, std::string_view range_name) {
  auto element = morvalen_pgplan::range::range_element(range_name);
  if (!element) return std::nullopt;
  return range_bytes(text, Subtype{element->type, type_for_name(element->type)});
}

const WireTypeDetail* detail_of(const WireType& type) {
  // The cast gives null both for a type without detail and for detail of another class, so callers
  // need a single null test.
  return dynamic_cast<const WireTypeDetail*>(type.detail());
}

WireType with_session_detail(const WireType& type) { return detailed(type, 0); }

WireType type_for_name(std::string_view name) { return detailed(registry_type(name), 0); }

// Tries the carried detail, then the built-in types by OID, then the registries. The last step
// lets an array type that never went through with_session_detail still yield a fully detailed
// element.
std::optional<WireType> array_member_type(const WireType& array_type) {
  if (const WireTypeDetail* detail = detail_of(array_type); detail && detail->member)
    return detail->member;
  if (auto builtin = WireType::from_oid(array_type.element_oid())) return builtin;
  auto member = registry_member(array_type);
  if (!member) return std::nullopt;
  return detailed(*member, 0);
}

}  // namespace morvalen_pgserver
