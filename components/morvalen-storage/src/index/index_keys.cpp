/*
 * Turns documents into the byte strings an index stores, and splits those strings again. On the
 * decoded path, packed_entry_keys checks the partial filter, index_key_variants encodes and
 * multiplies out the field values, and pack_entry adds the record id. On the raw path,
 * raw_key_plan judges from the index alone whether raw_entry_key may build the one entry from
 * stored bytes; kDecode sends the caller back to the decoded path. Both must give identical bytes,
 * because entries are removed by exact key. sort_key builds separate components for sorting.
 */
#include "morvalen_storage/index_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "morvalen_core/order.h"
#include "morvalen_core/paths.h"
#include "morvalen_core/sortkey.h"
#include "morvalen_storage/index_eligibility.h"

namespace morvalen_storage {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
namespace paths = morvalen_core::paths;
namespace sortkey = morvalen_core::sortkey;

namespace {

// Lives as long as the program, so index_field_values can hand out its address for a missing
// field.
const BsonValue kNull{};

// A field's distinct directed keys, in value order.
std::expected<std::vector<std::string>, StorageError> field_keys(const BsonDocument& doc,
                                                                 std::string_view path,
                                                                 int32_t direction) {
  // Values with equal encodings give one key. For a = [5, 5] the result is two keys: one for 5 and
  // one for the whole array.
  FieldValues fv = index_field_values(doc, path);
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  for (const BsonValue* v : fv.values) {
    auto key = sortkey::encode_value_directed(*v, direction);
    if (!key) return std::unexpected(StorageError::UnsupportedValue{});
    if (seen.insert(*key).second) keys.push_back(std::move(*key));
  }
  return keys;
}

bool has_any_value(const BsonDocument& doc, const BsonDocument& key_pattern) {
  for (const auto& [path, value] : key_pattern) {
    if (!paths::get_path_values(doc, path).values.empty()) return true;
  }
  return false;
}

StorageError too_many_keys() {
  return StorageError::QueryError{
      kTooManyIndexKeysCode,
      fmt::format("cannot index a document whose compound index keys exceed {} combinations",
                  kMaxCompoundKeys),
      false};
}

}  // namespace

// Reads a key pattern's direction the way a 32-bit integer conversion would. An int64 keeps its
// low 32 bits, so 4294967297 becomes 1. A double is cut towards zero, so -1.9 becomes -1, and is
// held to the int32 range. NaN gives 0, and a value that is not one of these numbers gives none.
std::optional<int32_t> direction_of(const BsonValue& value) {
  if (value.is_int32()) return value.as_int32();
  if (value.is_int64()) return static_cast<int32_t>(static_cast<uint32_t>(value.as_int64()));
  if (value.is_double()) {
    const double d = std::trunc(value.as_double());
    if (std::isnan(d)) return 0;
    // The limits are tested before the cast, since converting an out-of-range double to an integer
    // is undefined in C++.
    if (d <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (d >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(d);
  }
  return std::nullopt;
}

// A direction that is not a number, such as a string, counts as ascending.
int32_t field_direction(const BsonValue& value) { return direction_of(value).value_or(1); }

// Collects what one field contributes to the index. The result holds pointers, not copies, so the
// document must outlive it.
FieldValues index_field_values(const BsonDocument& doc, std::string_view path) {
  paths::PathValues found = paths::get_path_values(doc, path);
  FieldValues out;
  out.multikey = found.crossed_array;
  // A missing path is indexed as null, so a document still gets an entry in an index that is not
  // sparse.
  if (found.values.empty()) {
    out.values.push_back(&kNull);
    return out;
  }
  for (const BsonValue* v : found.values) {
    // An array contributes each element and then, by the push after this block, itself: [1, 2]
    // gives 1, 2 and [1, 2], and an empty array gives only itself.
    if (const auto* arr = v->get_if<BsonArray>()) {
      out.multikey = true;
      for (const BsonValue& el : *arr) out.values.push_back(&el);
    }
    out.values.push_back(v);
  }
  return out;
}

bool doc_makes_multikey(const BsonDocument& doc, const BsonDocument& key_pattern) {
  for (const auto& [path, value] : key_pattern) {
    if (index_field_values(doc, path).multikey) return true;
  }
  return false;
}

// Returns the distinct unpacked keys of a document, one for each combination of its field values.
// Sparse documents with no value in any key field give an empty list.
std::expected<std::vector<std::string>, StorageError> index_key_variants(
    const BsonDocument& doc, const BsonDocument& key_pattern, bool sparse) {
  if (sparse && !has_any_value(doc, key_pattern)) return std::vector<std::string>{};

  std::vector<std::vector<std::string>> per_field;
  per_field.reserve(key_pattern.size());
  size_t combinations = 1;
  for (const auto& [path, value] : key_pattern) {
    auto keys = field_keys(doc, path, field_direction(value));
    if (!keys) return std::unexpected(std::move(keys.error()));
    // With 2 values in the first field and 3 in the second this reaches 6. The limit applies to
    // compound patterns only; a single field may give any number of keys.
    combinations *= keys->size();
    // Checked per field: the product never grows past what one field adds.
    if (key_pattern.size() > 1 && combinations > kMaxCompoundKeys) {
      return std::unexpected(too_many_keys());
    }
    per_field.push_back(std::move(*keys));
  }
  // A single field needs no joining, and field_keys has already removed its duplicates.
  if (per_field.size() == 1) return std::move(per_field.front());

  // The product, first field varying slowest.
  std::vector<std::string> combos{std::string()};
  // Each round extends every prefix with every key of the next field. Keys {1, 2} and {x, y}
  // become 1x, 1y, 2x, 2y, with the separator in between.
  for (size_t i = 0; i < per_field.size(); ++i) {
    std::vector<std::string> next;
    next.reserve(combos.size() * per_field[i].size());
    for (const std::string& prefix : combos) {
      for (const std::string& part : per_field[i]) {
        std::string key = prefix;
        if (i > 0) key.append(kKeySeparator);
        key.append(part);
        next.push_back(std::move(key));
      }
    }
    combos.swap(next);
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string& key : combos) {
    // Parts are joined without escaping here, so the joined keys are checked for repeats once
    // more.
    if (seen.insert(key).second) out.push_back(std::move(key));
  }
  return out;
}

std::string escape_kb(std::string_view key) { return sortkey::escape(key); }

// Uses the same separator as index_key_variants and escapes nothing; an empty list gives an empty
// string.
std::string compound_join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(kKeySeparator);
    out.append(parts[i]);
  }
  return out;
}

namespace {

// escape_kb(key) + 00 00 + record id big-endian, written into `out`.
void assign_entry(std::string& out, std::string_view key, int64_t record_id) {
  // The buffer is cleared but keeps its capacity, so a caller can reuse one string for many
  // entries.
  out.clear();
  out.reserve(key.size() + kKeySeparator.size() + 8 + 2);
  while (!key.empty()) {
    // Each zero byte in the key is followed by FF. The bytes 61 00 62 become 61 00 FF 62, so two
    // zeros in a row can occur only where the separator starts. The separators inside a compound
    // key are escaped in the same way.
    const void* zero = std::memchr(key.data(), 0, key.size());
    if (zero == nullptr) {
      out.append(key);
      break;
    }
    const auto n = static_cast<size_t>(static_cast<const char*>(zero) - key.data());
    out.append(key.data(), n + 1);
    out.push_back('\xFF');
    key.remove_prefix(n + 1);
  }
  // The separator and the record id, written in place.
  const size_t at = out.size();
  out.resize(at + kKeySeparator.size() + 8);
  char* p = out.data() + at;
  std::memcpy(p, kKeySeparator.data(), kKeySeparator.size());
  p += kKeySeparator.size();
  const auto u = static_cast<uint64_t>(record_id);
  // Most significant byte first, so entries with equal keys sort by record id as long as the ids
  // are not negative. Id 258 ends in 01 02.
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(u >> (56 - 8 * i));
}

}  // namespace

std::string pack_entry(std::string_view key, int64_t record_id) {
  std::string out;
  assign_entry(out, key, record_id);
  return out;
}

// Undoes pack_entry up to the escaping: the key part is still escaped, and it is a view into
// `entry`, which must stay alive.
EntryParts split_entry(std::string_view entry) {
  // The first 00 00 is the real boundary because the escaped key cannot contain one. The search
  // must run from the front, as the record id itself may be full of zeros.
  const size_t sep = entry.find(kKeySeparator);
  if (sep == std::string_view::npos) return {entry, std::nullopt};
  EntryParts parts{entry.substr(0, sep), std::nullopt};
  const std::string_view rest = entry.substr(sep + kKeySeparator.size());
  // Anything but exactly eight bytes after the separator leaves the record id unset while the key
  // part is still returned.
  if (rest.size() == 8) {
    uint64_t u = 0;
    for (char c : rest) u = (u << 8) | static_cast<unsigned char>(c);
    parts.record_id = static_cast<int64_t>(u);
  }
  return parts;
}

// Names the top-level fields needed to build the index's entries, so that decode_fields can skip
// the rest. No value means the list cannot be given and the whole document is needed.
std::optional<std::vector<std::string>> fields_read_by(const IndexDesc& index) {
  // A partial filter may test fields outside the key pattern, so the pattern alone does not tell
  // what is read.
  if (index.partial_filter) return std::nullopt;
  std::vector<std::string> names{"_id"};
  for (const auto& [field, value] : index.key) {
    if (field.find("$**") != std::string::npos) return std::nullopt;
    // Decoding works on top-level fields, so "a.b" asks for "a".
    names.push_back(field.substr(0, field.find('.')));
  }
  return names;
}

// The union over several indexes, each name once. A single index without a list spoils it for all.
std::optional<std::vector<std::string>> fields_read_by(const std::vector<IndexDesc>& indexes) {
  std::vector<std::string> names{"_id"};
  for (const IndexDesc& index : indexes) {
    auto read = fields_read_by(index);
    if (!read) return std::nullopt;
    for (std::string& name : *read) {
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(std::move(name));
      }
    }
  }
  return names;
}

// Decodes only the named top-level fields and keeps their stored order. Names that do not occur
// are simply absent from the result.
std::expected<BsonDocument, StorageError> decode_fields(std::string_view bson,
                                                        const std::vector<std::string>& names) {
  auto raw = morvalen_core::RawDocument::from(bson);
  if (!raw) return std::unexpected(StorageError::bson(std::move(raw.error().message)));
  BsonDocument out;
  morvalen_core::RawElement element;
  auto it = raw->iter();
  while (it.next(element)) {
    // Unwanted elements are stepped over without decoding their values, but the pass still runs to
    // the end, so a broken element further on is reported below.
    if (std::find(names.begin(), names.end(), element.name) == names.end()) continue;
    auto value = element.to_value();
    if (!value) return std::unexpected(StorageError::bson(std::move(value.error().message)));
    out.append(std::string(element.name), std::move(*value));
  }
  if (it.error()) return std::unexpected(StorageError::bson(it.error()->message));
  return out;
}

// The single source of entry keys for writing, deleting and diffing. An empty list is a normal
// result: the document lies outside the partial filter, has none of a sparse index's fields, or
// has no value to place in a geo index.
std::expected<std::vector<std::string>, StorageError> packed_entry_keys(const BsonDocument& doc,
                                                                        const IndexDesc& index,
                                                                        int64_t record_id) {
  if (index.is_geo()) {
    // Geo entries hold cell keys; neither the partial filter nor the
    // sparse rule applies to them.
    const std::string& field = index.geo_2d ? index.geo_2d->field : *index.sphere_field;
    const BsonValue* value = paths::get_path(doc, field);
    std::vector<std::string> out;
    if (value == nullptr) return out;
    std::vector<std::string> cells;
    // A 2d index gives at most one cell for the value, while a sphere index may give several, each
    // becoming an entry of its own.
    if (index.geo_2d) {
      if (auto cell = cell_kb(*index.geo_2d, *value)) cells.push_back(std::move(*cell));
    } else {
      cells = GeoSphere::cell_kbs(*value);
    }
    for (const std::string& cell : cells) out.push_back(pack_entry(cell, record_id));
    return out;
  }
  auto inside = doc_in_partial(doc, index);
  if (!inside) return std::unexpected(std::move(inside.error()));
  if (!*inside) return std::vector<std::string>{};
  auto keys = index_key_variants(doc, index.key, index.sparse);
  if (!keys) return std::unexpected(std::move(keys.error()));
  std::vector<std::string> out;
  out.reserve(keys->size());
  for (const std::string& key : *keys) out.push_back(pack_entry(key, record_id));
  return out;
}

// The plan depends on the index alone, so it can be made once and used for many documents. No
// value means every document must take the decoded path.
std::optional<RawKeyPlan> raw_key_plan(const IndexDesc& index) {
  if (index.is_geo() || index.partial_filter || index.key.empty()) return std::nullopt;
  RawKeyPlan plan;
  plan.sparse = index.sparse;
  for (const auto& [field, value] : index.key) {
    // A dotted path may cross arrays and documents; "$" marks the special
    // patterns: both are left to the decoded form.
    if (field.empty() || field.find_first_of(".$") != std::string::npos) return std::nullopt;
    plan.fields.emplace_back(field, field_direction(value));
  }
  return plan;
}

namespace {

// At most a few fields: a small array of the elements found.
constexpr size_t kMaxRawFields = 8;

// Whether a string element's value bytes are what the decoder accepts: a
// length covering the bytes exactly, a NUL at the end, UTF-8 before it.
bool well_formed_string(std::string_view value) {
  // Four length bytes and the closing NUL are the least a string can have. "ab" is stored with
  // length 3, the NUL included, in 7 bytes, and 7 - 4 = 3 matches.
  if (value.size() < 5) return false;
  int32_t length = 0;
  std::memcpy(&length, value.data(), sizeof length);
  return length >= 1 && static_cast<size_t>(length) == value.size() - 4 && value.back() == '\0' &&
         morvalen_core::is_valid_utf8(value.substr(4, value.size() - 5));
}

struct FoundFields {
  // Both arrays are indexed by the field's position in the plan, not by the order of the elements
  // in the document.
  std::array<morvalen_core::RawElement, kMaxRawFields> elements{};
  std::array<bool, kMaxRawFields> seen{};
  size_t present = 0;
};

// Notes `element` when it is one of the plan's fields; false when the
// decoded document's rules must read it (an array, a repeated name).
[[gnu::always_inline]] inline bool note_field(const RawKeyPlan& plan,
                                              const morvalen_core::RawElement& element,
                                              FoundFields& found) {
  for (size_t i = 0; i < plan.fields.size(); ++i) {
    const std::string& field = plan.fields[i].first;
    // Sizes are compared first, so memcmp reads only as many bytes as both names have.
    if (element.name.size() != field.size() ||
        std::memcmp(element.name.data(), field.data(), field.size()) != 0) {
      continue;
    }
    // An array would give several entries and this path builds just one.
    if (found.seen[i] || element.type == morvalen_core::BsonType::kArray) return false;
    found.seen[i] = true;
    found.elements[i] = element;
    ++found.present;
    return true;
  }
  return true;
}

// The plan's fields from one pass over the stored elements, each sized in
// line. False when an element is of another kind or its bytes do not read
// so (the element iterator then decides), or when note_field refuses one
// (`refused` set).
bool find_fields_inline(const morvalen_core::RawDocument& raw, const RawKeyPlan& plan,
                        FoundFields& found, bool& refused) {
  const std::string_view bytes = raw.bytes();
  // Elements lie between the length header and the final NUL.
  const char* p = bytes.data() + 4;
  // The walk stops at the document's final NUL, which is not an element.
  const char* const end = bytes.data() + bytes.size() - 1;
  while (p < end) {
    const auto type = static_cast<morvalen_core::BsonType>(*p);
    const char* const name = p + 1;
    const void* nul = std::memchr(name, 0, static_cast<size_t>(end - name));
    // A false here leaves `refused` unset, which tells raw_entry_key to try again with the element
    // iterator.
    if (nul == nullptr) return false;
    const auto name_len = static_cast<size_t>(static_cast<const char*>(nul) - name);
    const char* const value = name + name_len + 1;
    // The bytes left before the end are passed in, so that a value's size can be checked against
    // them.
    auto size = morvalen_core::plain_value_size(static_cast<uint8_t>(type), value,
                                                static_cast<size_t>(end - value));
    if (!size) return false;
    const morvalen_core::RawElement element{type, std::string_view(name, name_len),
                                            std::string_view(value, *size)};
    if (!note_field(plan, element, found)) {
      refused = true;
      return false;
    }
    p = value + *size;
  }
  return true;
}

}  // namespace

// Builds the one entry of a document straight from its stored bytes. kEntry means `out` holds it,
// kNone that a sparse index skips the document, and kDecode that the caller must use
// packed_entry_keys. The content of `out` counts only with kEntry.
RawKeyOutcome raw_entry_key(std::string_view bson, const RawKeyPlan& plan, int64_t record_id,
                            std::string& out) {
  auto raw = morvalen_core::RawDocument::from(bson);
  if (!raw) return RawKeyOutcome::kDecode;
  const size_t n = plan.fields.size();
  if (n > kMaxRawFields) return RawKeyOutcome::kDecode;
  FoundFields found;
  bool refused = false;
  // A pass that broke off may have noted some fields already. They are cleared before the iterator
  // starts over, or their second sighting would count as a repeated name.
  if (!find_fields_inline(*raw, plan, found, refused)) {
    if (refused) return RawKeyOutcome::kDecode;
    // The element iterator reads (or refuses) what the inline pass did not.
    found = FoundFields{};
    morvalen_core::RawElement element;
    auto it = raw->iter();
    while (it.next(element)) {
      if (!note_field(plan, element, found)) return RawKeyOutcome::kDecode;
    }
    if (it.error()) return RawKeyOutcome::kDecode;
  }
  // Fields are counted by presence, not value, so a stored null still gets an entry.
  if (plan.sparse && found.present == 0) return RawKeyOutcome::kNone;
  std::string key;
  // A lone integer or string field, the common indexes, keys without
  // building a value. A string whose bytes are malformed takes the general
  // parse, which refuses it.
  if (n == 1 && found.seen[0]) {
    // These shortcuts must give the same bytes as the general loop below, or the entry would not
    // be found again under its decoded key.
    const morvalen_core::RawElement& e = found.elements[0];
    bool keyed = false;
    if (e.type == morvalen_core::BsonType::kInt32 || e.type == morvalen_core::BsonType::kInt64) {
      sortkey::append_integer_key(
          key, e.type == morvalen_core::BsonType::kInt32 ? e.as_int32() : e.as_int64());
      keyed = true;
    } else if (e.type == morvalen_core::BsonType::kString && well_formed_string(e.value)) {
      sortkey::append_string_key(key, e.as_string());
      keyed = true;
    }
    if (keyed) {
      if (plan.fields[0].second == -1) {
        // Flipping every bit reverses the byte order for a descending field: 01 02 becomes FE FD,
        // which now sorts after the flipped form of 01 03.
        for (char& b : key) b = static_cast<char>(~static_cast<unsigned char>(b));
      }
      assign_entry(out, key, record_id);
      return RawKeyOutcome::kEntry;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    // The separator stands between parts, as in index_key_variants; assign_entry then escapes the
    // joined key as a whole.
    if (i > 0) key.append(kKeySeparator);
    sortkey::KeyResult part;
    if (found.seen[i]) {
      auto value = found.elements[i].to_value();
      if (!value) return RawKeyOutcome::kDecode;
      part = sortkey::encode_value_directed(*value, plan.fields[i].second);
    } else {
      // An absent field is keyed as null, matching index_field_values on the decoded path.
      part = sortkey::encode_value_directed(kNull, plan.fields[i].second);
    }
    if (!part) return RawKeyOutcome::kDecode;
    // A single part is packed directly, without a copy through `key`.
    if (n == 1) {
      assign_entry(out, *part, record_id);
      return RawKeyOutcome::kEntry;
    }
    key.append(*part);
  }
  assign_entry(out, key, record_id);
  return RawKeyOutcome::kEntry;
}

// Gives one component per sort field, in the order of the spec. The direction only picks which
// value represents the document; the component's bytes are not reversed, so whoever compares them
// must apply it.
std::expected<std::vector<std::string>, StorageError> sort_key(
    const BsonDocument& doc, const SortSpec& spec,
    const morvalen_core::collation::Collation* collation) {
  std::vector<std::string> out;
  out.reserve(spec.size());
  for (const auto& [path, direction] : spec) {
    // A path that can be read in two ways fails the whole sort key with an error instead of
    // picking one reading.
    if (auto ambiguous = paths::ambiguous_sort_path(doc, path)) {
      return std::unexpected(StorageError::QueryError{
          paths::kAmbiguousSortCode,
          paths::ambiguous_sort_message(ambiguous->component, *ambiguous->elements), true});
    }
    const bool descending = direction < 0;
    std::optional<BsonValue> chosen;
    std::string chosen_key;
    for (const auto& cand : paths::sort_path_values(doc, path)) {
      std::optional<BsonValue> value;
      if (cand.flag) {
        value = *cand.value;
      } else {
        // The candidate is an array here and is reduced to the one value that represents it for
        // this direction. When there is none, the candidate is passed over.
        value = morvalen_core::order::array_sort_value(*cand.value, descending);
        if (!value) continue;
      }
      auto key = sortkey::encode_value(*value);
      if (!key) {
        if (!chosen) chosen = std::move(value);
        continue;
      }
      // Ascending keeps the smallest candidate and descending the largest: from 3 and 8, ascending
      // takes 3 and descending takes 8. On a tie the earlier one stays.
      if (!chosen || (descending ? *key > chosen_key : *key < chosen_key)) {
        chosen = std::move(value);
        chosen_key = std::move(*key);
      }
    }
    // An undefined value gets a fixed two-byte component and does not go through the encoder.
    if (chosen && chosen->is_undefined()) {
      out.emplace_back("\x01\xFF", 2);
      continue;
    }
    // With no candidate left the field sorts as null, so the result still has a component for it.
    auto component = sortkey::encode_sort_value(chosen ? *chosen : kNull, collation);
    if (!component) return std::unexpected(StorageError::UnsupportedValue{});
    out.push_back(std::move(*component));
  }
  return out;
}

}  // namespace morvalen_storage
