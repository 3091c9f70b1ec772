// User-defined types as their catalog documents hold them: one document per
// type in reserved collections of each SQL database, read into typed,
// sorted records. Reading never rejects a document: a missing or mistyped
// field takes its default.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"

namespace morvalen_pgserver {

inline constexpr std::string_view kEnumsCollection = "__sql_enums__";
inline constexpr std::string_view kCompositesCollection = "__sql_composites__";
inline constexpr std::string_view kRangesCollection = "__sql_ranges__";
inline constexpr std::string_view kBaseTypesCollection = "__sql_base_types__";
inline constexpr std::string_view kExtensionsCollection = "__sql_extensions__";
inline constexpr std::string_view kEnumMetaCollection = "__sql_enum_meta__";

using CompositeField = std::pair<std::string, std::string>;  // attribute, type

// Records compare field by field from the left, as listed.
using EnumRecord = std::tuple<std::string, int64_t, std::vector<std::string>>;
using EnumWithSchema = std::tuple<std::string, std::string, int64_t, std::vector<std::string>>;
using CompositeRecord = std::tuple<std::string, int64_t, std::vector<CompositeField>>;
using CompositeWithSchema =
    std::tuple<std::string, std::string, int64_t, std::vector<CompositeField>>;
using RangeRecord = std::tuple<std::string, int64_t, std::string>;
using RangeWithSchema = std::tuple<std::string, std::string, int64_t, std::string>;
using ExtensionRecord = std::tuple<std::string, std::string, bool>;

struct BaseType {
  std::string name;
  std::string schema;
  int64_t oid = 0;
  bool defined = false;
  std::optional<std::string> input;
  std::optional<std::string> output;
  std::optional<std::string> extension;

  friend auto operator<=>(const BaseType&, const BaseType&) = default;
  friend bool operator==(const BaseType&, const BaseType&) = default;
};

// The (attribute, type) pairs of a composite document's `fields`: elements
// that are arrays starting with two strings, in order.
std::vector<CompositeField> composite_fields(const morvalen_core::BsonDocument& doc);

// Listings over a collection's stored documents (raw BSON), sorted.
std::vector<EnumWithSchema> enums_with_schema(const std::vector<std::string>& docs);
std::vector<EnumRecord> enums(const std::vector<std::string>& docs);
std::vector<CompositeWithSchema> composites_with_schema(const std::vector<std::string>& docs);
std::vector<CompositeRecord> composites(const std::vector<std::string>& docs);
std::vector<RangeWithSchema> ranges_with_schema(const std::vector<std::string>& docs);
std::vector<RangeRecord> ranges(const std::vector<std::string>& docs);
std::vector<BaseType> base_types(const std::vector<std::string>& docs);
// The built-in ("plpgsql", "1.0", false), then one per document in the
// given order.
std::vector<ExtensionRecord> extensions(const std::vector<std::string>& docs);
// The composite whose key (bare name in "public", else "schema.name")
// equals `key`, from documents in ascending `_id` order.
std::optional<CompositeWithSchema> composite_with_schema_named(const std::vector<std::string>& docs,
                                                               std::string_view key);

}  // namespace morvalen_pgserver
