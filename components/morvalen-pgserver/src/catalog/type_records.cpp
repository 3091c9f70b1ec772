/*
 * Turns encoded catalog documents into records of enums, composites, ranges, base types and
 * extensions. A listing decodes its documents one by one, reads the fields through small helpers
 * that replace a missing or wrongly typed value with a default, and collects the result. The type
 * listings come back sorted, and the forms without a schema are derived from the forms with one,
 * so both rest on the same decoding. Nothing here reports an error or keeps state: bad input shows
 * up as default values in a record.
 */
#include "morvalen_pgserver/type_records.h"

#include <algorithm>

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

constexpr std::string_view kPublic = "public";

// The default also covers a field of another type, while a stored empty string is returned as it
// is.
std::string text_or(const BsonDocument& d, std::string_view field, std::string_view dflt) {
  const BsonValue* v = d.get(field);
  return v != nullptr && v->is_string() ? v->as_string() : std::string(dflt);
}

// Unlike text_or, this lets the caller tell an absent value from an empty one.
std::optional<std::string> optional_text(const BsonDocument& d, std::string_view field) {
  const BsonValue* v = d.get(field);
  if (v != nullptr && v->is_string()) return v->as_string();
  return std::nullopt;
}

// The number may be stored in either integer width, so both are accepted and widened. Anything
// else gives 0, which callers cannot tell from a stored 0.
int64_t oid_of(const BsonDocument& d) {
  const BsonValue* v = d.get("oid");
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_int32()) return v->as_int32();
  return 0;
}

bool bool_of(const BsonDocument& d, std::string_view field) {
  const BsonValue* v = d.get(field);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// Labels keep their stored order. An entry that is not a string is left out, so the result can be
// shorter than the stored array.
std::vector<std::string> labels_of(const BsonDocument& d) {
  std::vector<std::string> out;
  const BsonValue* v = d.get("labels");
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : v->as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

// Every document, the unreadable ones as empty documents: a listing keeps
// one record per stored document.
template <typename F>
void each_doc(const std::vector<std::string>& docs, F&& f) {
  for (const auto& bytes : docs) {
    auto d = morvalen_core::decode_document(bytes);
    // An empty document still runs through the callback, which for an enum yields schema public,
    // an empty name, OID 0 and no labels.
    f(d ? *d : BsonDocument{});
  }
}

// Takes its argument by value so that callers can move a finished list in. Records that compare
// equal stay in stored order.
template <typename T>
std::vector<T> sorted(std::vector<T> v) {
  std::stable_sort(v.begin(), v.end());
  return v;
}

// Element 0 of the full record is the schema, and elements 1 to 3 become the short record. The
// sort has to be repeated because the input was ordered by schema first: (app, zeta), (public,
// alpha) would otherwise come out as zeta, alpha.
template <typename Full, typename Short>
std::vector<Short> drop_schema(const std::vector<Full>& full) {
  std::vector<Short> out;
  out.reserve(full.size());
  for (const auto& r : full) out.emplace_back(std::get<1>(r), std::get<2>(r), std::get<3>(r));
  return sorted(std::move(out));
}

}  // namespace

// Each field is stored as an array whose first two elements are strings, and further elements are
// ignored. A malformed entry is skipped without failing the rest:
// [["a","int4"],["b"],["c","text"]] gives the two fields a and c.
std::vector<CompositeField> composite_fields(const BsonDocument& doc) {
  std::vector<CompositeField> out;
  const BsonValue* v = doc.get("fields");
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (!e.is_array()) continue;
    const auto& pair = e.as_array();
    if (pair.size() < 2 || !pair[0].is_string() || !pair[1].is_string()) continue;
    out.emplace_back(pair[0].as_string(), pair[1].as_string());
  }
  return out;
}

std::vector<EnumWithSchema> enums_with_schema(const std::vector<std::string>& docs) {
  std::vector<EnumWithSchema> out;
  each_doc(docs, [&](const BsonDocument& d) {
    out.emplace_back(text_or(d, "schema", kPublic), text_or(d, "enum", ""), oid_of(d),
                     labels_of(d));
  });
  return sorted(std::move(out));
}

std::vector<EnumRecord> enums(const std::vector<std::string>& docs) {
  return drop_schema<EnumWithSchema, EnumRecord>(enums_with_schema(docs));
}

std::vector<CompositeWithSchema> composites_with_schema(const std::vector<std::string>& docs) {
  std::vector<CompositeWithSchema> out;
  each_doc(docs, [&](const BsonDocument& d) {
    out.emplace_back(text_or(d, "schema", kPublic), text_or(d, "composite", ""), oid_of(d),
                     composite_fields(d));
  });
  return sorted(std::move(out));
}

std::vector<CompositeRecord> composites(const std::vector<std::string>& docs) {
  return drop_schema<CompositeWithSchema, CompositeRecord>(composites_with_schema(docs));
}

std::vector<RangeWithSchema> ranges_with_schema(const std::vector<std::string>& docs) {
  std::vector<RangeWithSchema> out;
  each_doc(docs, [&](const BsonDocument& d) {
    out.emplace_back(text_or(d, "schema", kPublic), text_or(d, "range", ""), oid_of(d),
                     text_or(d, "subtype", ""));
  });
  return sorted(std::move(out));
}

std::vector<RangeRecord> ranges(const std::vector<std::string>& docs) {
  return drop_schema<RangeWithSchema, RangeRecord>(ranges_with_schema(docs));
}

// A document whose "defined" is missing or not a boolean counts as undefined, which
// TypeResolver::type_kind reports as a shell type.
std::vector<BaseType> base_types(const std::vector<std::string>& docs) {
  std::vector<BaseType> out;
  each_doc(docs, [&](const BsonDocument& d) {
    out.push_back({text_or(d, "base", ""), text_or(d, "schema", kPublic), oid_of(d),
                   bool_of(d, "defined"), optional_text(d, "input"), optional_text(d, "output"),
                   optional_text(d, "extension")});
  });
  return sorted(std::move(out));
}

// The list starts with plpgsql, which needs no stored document. The others follow in stored order,
// since this listing is not sorted.
std::vector<ExtensionRecord> extensions(const std::vector<std::string>& docs) {
  std::vector<ExtensionRecord> out{{"plpgsql", "1.0", false}};
  each_doc(docs, [&](const BsonDocument& d) {
    out.emplace_back(text_or(d, "_id", ""), text_or(d, "version", ""), bool_of(d, "relocatable"));
  });
  return out;
}

// The key is the bare name for a type in public and schema.name otherwise, so "app.point" finds
// point in app and "point" only the one in public. The first match in stored order wins.
std::optional<CompositeWithSchema> composite_with_schema_named(const std::vector<std::string>& docs,
                                                               std::string_view key) {
  std::optional<CompositeWithSchema> found;
  each_doc(docs, [&](const BsonDocument& d) {
    // each_doc cannot be stopped early, so the remaining documents are still decoded but must not
    // replace the match.
    if (found) return;
    std::string schema = text_or(d, "schema", kPublic);
    std::string name = text_or(d, "composite", "");
    std::string candidate = schema == kPublic ? name : schema + "." + name;
    if (candidate == key)
      found.emplace(std::move(schema), std::move(name), oid_of(d), composite_fields(d));
  });
  return found;
}

}  // namespace morvalen_pgserver
