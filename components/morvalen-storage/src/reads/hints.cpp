/*
 * Resolves a query hint, given as an index name or a key pattern, to an index or to a natural scan
 * direction. resolve_hint first answers the forms that need no catalog read, then compares the
 * hint with the catalog rows. When no row matches, the hint is rendered as text, by
 * quote_hint_name for a name or render_value_compact for a pattern, and bad_hint puts that text
 * into the error.
 */
#include "morvalen_storage/hints.h"

#include <fmt/format.h>

#include "morvalen_core/query.h"
#include "morvalen_storage/index_catalog.h"
#include "morvalen_storage/index_keys.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// The next code point of UTF-8 text (a stray byte stands for itself).
char32_t next_code_point(std::string_view s, size_t& i) {
  // Needs i < s.size(). It moves i forward by at least one byte, which is what lets the caller's
  // loop end.
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length. For the bytes C3 A9, 0xC3 >> 5 is 6, so the
  // length is 2 and the result is (0x03 << 6) | 0x29 = 0xE9. A sequence cut off by the end of the
  // text falls back to one byte.
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // On a byte that does not continue the sequence, just the lead byte is consumed, so the next
    // call decodes this byte afresh.
    if ((b >> 6) != 2) {
      len = 1;
      cp = b0;
      break;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

StorageError bad_hint(std::string_view shown) {
  return StorageError::BadHint{
      fmt::format("hint {} does not correspond to an existing index", shown)};
}

// Same fields (in any order) holding equal values of equal types.
bool same_pattern(const BsonDocument& pattern, const BsonDocument& hint) {
  // With equal sizes and no repeated names, looking up one side's fields in the other is enough.
  if (pattern.size() != hint.size()) return false;
  for (const auto& [name, value] : pattern) {
    const BsonValue* other = hint.get(name);
    if (other == nullptr || other->type() != value.type() || !(*other == value)) return false;
  }
  return true;
}

}  // namespace

std::string quote_hint_name(std::string_view name) {
  std::string out = "\"";
  for (size_t i = 0; i < name.size();) {
    const char32_t cp = next_code_point(name, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        } else if (cp < 0x80) {
          out.push_back(static_cast<char>(cp));
        } else {
          // Printable text is copied as it was written.
          size_t start = i;
          while (start > 0 && (static_cast<unsigned char>(name[start - 1]) >> 6) == 2) --start;
          out.append(name.substr(start - 1, i - (start - 1)));
        }
    }
  }
  out += "\"";
  return out;
}

// Nested documents are rendered by recursion, so {a: 1, b: {c: "x"}} keeps that very form. An
// array goes to bson_value_repr whole.
std::string render_value_compact(const BsonValue& value) {
  if (const auto* d = value.get_if<BsonDocument>()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, v] : *d) {
      if (!first) out += ", ";
      first = false;
      out += name;
      out += ": ";
      out += render_value_compact(v);
    }
    out += "}";
    return out;
  }
  if (value.is_int32()) return std::to_string(value.as_int32());
  if (value.is_string()) return fmt::format("\"{}\"", value.as_string());
  return morvalen_core::query::bson_value_repr(value);
}

std::expected<ResolvedHint, StorageError> resolve_hint(morvalen_wt::Session& session,
                                                       std::string_view db, std::string_view coll,
                                                       const Hint& hint) {
  using Kind = ResolvedHint::Kind;
  if (const auto* byname = std::get_if<Hint::Name>(&hint.form)) {
    // The _id index is recognized by name before the catalog is read, and the result carries no
    // index name.
    if (byname->name == kIdIndexName) return ResolvedHint{Kind::IdIndex, {}};
    auto rows = iter_indexes(session, db, coll);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const IndexRow& row : *rows) {
      if (row.name == byname->name) return ResolvedHint{Kind::Index, row.name};
    }
    return std::unexpected(bad_hint(quote_hint_name(byname->name)));
  }
  const BsonDocument& pattern = std::get<Hint::KeyPattern>(hint.form).pattern;
  if (pattern.size() == 1) {
    const auto& [name, value] = *pattern.begin();
    if (name == "$natural") {
      // Any value other than -1, including one with no direction at all, means a forward scan.
      return ResolvedHint{direction_of(value) == -1 ? Kind::NaturalReverse : Kind::NaturalForward,
                          {}};
    }
    // {_id: -1} is not taken here; it goes on to the catalog comparison like any other pattern.
    if (name == "_id" && direction_of(value) == 1) return ResolvedHint{Kind::IdIndex, {}};
  }
  auto rows = iter_indexes(session, db, coll);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const IndexRow& row : *rows) {
    if (same_pattern(row.key, pattern)) return ResolvedHint{Kind::Index, row.name};
  }
  return std::unexpected(bad_hint(render_value_compact(BsonValue(pattern))));
}

}  // namespace morvalen_storage
