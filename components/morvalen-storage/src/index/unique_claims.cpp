/*
 * Keeps unique indexes unique through claim rows that map a database, collection, index and
 * escaped key to the record id holding that key. claim_keys works out what a document must hold,
 * take_claim inserts a row and reads a duplicate-key failure as a conflict, the release functions
 * remove a row only for its own holder, and update_unique_claims applies the difference between
 * two versions of a document. unique_conflict looks for a clash in the index entries instead. On a
 * clash, conflict_key_value recovers the field values behind the encoded key, and the text
 * functions render them for the error message.
 */
#include "morvalen_storage/unique_claims.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <unordered_set>

#include "morvalen_core/paths.h"
#include "morvalen_core/sortkey.h"
#include "morvalen_storage/index_eligibility.h"
#include "morvalen_storage/index_keys.h"
#include "morvalen_storage/packed_keys.h"
#include "morvalen_wt/packed_keys.h"

namespace morvalen_storage {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonType;
using morvalen_core::BsonValue;

namespace {

constexpr std::string_view kDupKeyPrefix = "E11000 duplicate key error collection: ";

StorageError duplicate(const IndexDesc& index, const BsonDocument& doc, std::string_view key) {
  return StorageError::DuplicateKey(
      UniqueConflict{index.name, index.key, conflict_key_value(doc, index.key, key)});
}

// The shortest round-trip digits of a finite double, never in exponent form.
std::string fixed_shortest(double d) {
  // Large enough for any finite double: the greatest has 309 integer digits, and the smallest stay
  // under 350 characters with their leading zeros. The error code of to_chars is therefore not
  // consulted.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Rust-style float debug text: ".0" on integers, exponent form outside
// 1e-5 <= |x| < 1e16.
std::string debug_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  const double a = std::fabs(d);
  // Zero is kept out of the exponent branch, which its magnitude below 1e-5 would otherwise
  // select; it ends up as "0.0".
  if (a != 0 && (a < 1e-5 || a >= 1e16)) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e+16" -> "1e16", "1.5e-07" -> "1.5e-7".
    const size_t e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    const bool neg = exp.front() == '-';
    if (exp.front() == '+' || exp.front() == '-') exp.erase(0, 1);
    // Strips the zero padding but keeps at least one digit: "07" becomes "7", while "100" stays as
    // it is because its first character is not a zero.
    exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  std::string s = fixed_shortest(d);
  // The fixed form of an integral value has no point, so 5 comes back as "5" and needs the suffix
  // to read as a float.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string debug_string_literal(std::string_view s) {
  std::string out = "\"";
  // Bytes are taken as unsigned so that those from 0x80 up fall outside the control range and pass
  // through unchanged, which keeps UTF-8 sequences whole. With a signed char they would compare
  // below 0x20 and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Full groups of three bytes become four characters. Writing the bound as i + 2 rather than
  // size() - 2 avoids unsigned wraparound on inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  // One or two bytes are left over and are padded to four characters: "M" gives "TQ==" and "Ma"
  // gives "TWE=".
  if (i < bytes.size()) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string debug_date(int64_t millis) {
  int64_t secs = millis / 1000;
  int64_t ms = millis % 1000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. Borrowing a
  // second fixes that: -1 becomes second -1 plus 999 ms, which is 23:59:59.999 on 1969-12-31.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(secs);
  if (gmtime_r(&t, &tm) == nullptr) return fmt::format("DateTime({})", millis);
  // Fractional seconds without trailing zeros, at least one digit.
  std::string frac = fmt::format("{:03}", ms);
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  // The hour is the one clock field without zero padding: 1500 ms gives DateTime(1970-01-01
  // 0:00:01.5 +00:00:00).
  return fmt::format("DateTime({:04}-{:02}-{:02} {}:{:02}:{:02}.{} +00:00:00)", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// Declared ahead because documents and values render each other recursively.
std::string debug_value(const BsonValue& v);

std::string debug_document(const BsonDocument& d) {
  std::string out = "Document({";
  bool first = true;
  for (const auto& [name, value] : d) {
    if (!first) out += ", ";
    first = false;
    out += debug_string_literal(name) + ": " + debug_value(value);
  }
  return out + "})";
}

// The diagnostic rendering of a value: its kind name with the value in
// parentheses, recursively.
std::string debug_value(const BsonValue& v) {
  switch (v.type()) {
    case BsonType::kDouble:
      return "Double(" + debug_double(v.as_double()) + ")";
    case BsonType::kString:
      return "String(" + debug_string_literal(v.as_string()) + ")";
    case BsonType::kDocument:
      return debug_document(v.as_document());
    case BsonType::kArray: {
      std::string out = "Array([";
      bool first = true;
      for (const BsonValue& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += debug_value(e);
      }
      return out + "])";
    }
    case BsonType::kBinary:
      // The subtype is in hex with its prefix and the bytes are in base64 without quotes, as in
      // Binary(0x0, TWE=).
      return fmt::format("Binary({:#x}, {})", v.as_binary().subtype, base64(v.as_binary().bytes));
    case BsonType::kUndefined:
      return "Undefined";
    case BsonType::kObjectId:
      return "ObjectId(\"" + v.as_object_id().to_hex() + "\")";
    case BsonType::kBoolean:
      return fmt::format("Boolean({})", v.as_bool());
    case BsonType::kDateTime:
      return debug_date(v.as_date_time().millis);
    case BsonType::kNull:
      return "Null";
    case BsonType::kRegex:
      return "Regex { pattern: " + debug_string_literal(v.as_regex().pattern) +
             ", options: " + debug_string_literal(v.as_regex().options) + " }";
    case BsonType::kDbPointer:
      return "DbPointer { namespace: " + debug_string_literal(v.as_db_pointer().ns) +
             ", id: ObjectId(\"" + v.as_db_pointer().id.to_hex() + "\") }";
    case BsonType::kJavaScript:
      return "JavaScriptCode(" + debug_string_literal(v.as_javascript().code) + ")";
    case BsonType::kSymbol:
      return "Symbol(" + debug_string_literal(v.as_symbol().value) + ")";
    case BsonType::kJavaScriptWithScope:
      return "JavaScriptCodeWithScope { code: " +
             debug_string_literal(v.as_code_with_scope().code) +
             ", scope: " + debug_document(v.as_code_with_scope().scope) + " }";
    case BsonType::kInt32:
      return fmt::format("Int32({})", v.as_int32());
    case BsonType::kTimestamp:
      return fmt::format("Timestamp {{ time: {}, increment: {} }}", v.as_timestamp().seconds,
                         v.as_timestamp().increment);
    case BsonType::kInt64:
      return fmt::format("Int64({})", v.as_int64());
    case BsonType::kDecimal128:
      return "Decimal128(" + v.as_decimal().to_string() + ")";
    case BsonType::kMinKey:
      return "MinKey";
    case BsonType::kMaxKey:
      return "MaxKey";
  }
  // Reached only for a type value that no case above names. The switch has no default label, so a
  // compiler can warn when a new enumerator is left out.
  return "Null";
}

// Claims are stored under the escaped key, so callers pass the plain one. release_claim_raw builds
// the same four columns by hand and has to change together with this.
void set_claim_key(morvalen_wt::Cursor& claims, std::string_view db, std::string_view coll,
                   std::string_view index, std::string_view key) {
  claims.set_key_sssu(db, coll, index, escape_kb(key));
}

// The record id holding the claim; none when there is no claim.
std::expected<std::optional<int64_t>, StorageError> claim_holder(morvalen_wt::Cursor& claims,
                                                                 std::string_view db,
                                                                 std::string_view coll,
                                                                 std::string_view index,
                                                                 std::string_view key) {
  // The cursor is shared between calls, so any earlier position or failed operation is cleared
  // before the new key is set.
  if (auto r = claims.reset(); !r) return wt_failure(std::move(r.error()));
  set_claim_key(claims, db, coll, index, key);
  if (auto r = claims.search(); !r) {
    if (r.error().code == morvalen_wt::kNotFound) return std::nullopt;
    return wt_failure(std::move(r.error()));
  }
  auto holder = claims.get_value_q();
  if (!holder) return wt_failure(std::move(holder.error()));
  return *holder;
}

}  // namespace

// Looks for another record that already has an entry under one of the document's unique keys and
// returns the first one found, or nullopt. With exclude_own set, entries of record_id itself do
// not count, which lets a record be checked against everyone but itself.
std::expected<std::optional<UniqueConflict>, StorageError> unique_conflict(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    const BsonDocument& doc, const std::vector<IndexDesc>& indexes, bool exclude_own,
    int64_t record_id) {
  auto cursor = session.open_cursor(kIndexEntriesTable);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  for (const IndexDesc& index : indexes) {
    if (!index.enforces_unique()) continue;
    auto keys = claim_keys(doc, index);
    if (!keys) return std::unexpected(std::move(keys.error()));
    for (const std::string& key : *keys) {
      const std::string escaped = escape_kb(key);
      std::string prefix = escaped;
      // An entry is an escaped key followed by the separator and a record id. Ending the prefix
      // with the separator places the seek at the first record for this exact key rather than at a
      // longer key that starts with the same bytes.
      prefix.append(kKeySeparator);
      if (auto r = cursor->reset(); !r) return wt_failure(std::move(r.error()));
      cursor->set_key_sssu(db, coll, index.name, prefix);
      auto found = cursor->seek_at_or_after();
      if (!found) return wt_failure(std::move(found.error()));
      if (!*found) continue;
      bool positioned = true;
      while (positioned) {
        auto entry_key = cursor->get_key_sssu();
        if (!entry_key) return wt_failure(std::move(entry_key.error()));
        const auto& [e_db, e_coll, e_index, entry] = *entry_key;
        // The seek returns the next row at or after the prefix, which may belong to another index
        // or another key. Both this test and the one on the escaped key are needed before the row
        // counts as a match.
        if (e_db != db || e_coll != coll || e_index != index.name) break;
        const EntryParts parts = split_entry(entry);
        if (parts.escaped_key != escaped) break;
        if (!(exclude_own && parts.record_id == record_id)) {
          return UniqueConflict{index.name, index.key, conflict_key_value(doc, index.key, key)};
        }
        // Only the record's own entry gets here; the walk goes on because another record may hold
        // an entry under the same key.
        auto more = cursor->next();
        if (!more) return wt_failure(std::move(more.error()));
        positioned = *more;
      }
    }
  }
  return std::nullopt;
}

// Finds the values that encode to the given key by trying each combination of the fields' indexed
// values. When none matches, or there are too many to try, it falls back to the values found at
// the key paths, so the result has one field per path of the pattern either way.
BsonDocument conflict_key_value(const BsonDocument& doc, const BsonDocument& key_pattern,
                                std::string_view key) {
  std::vector<FieldValues> fields;
  std::vector<int32_t> directions;
  size_t product = 1;
  bool too_many = false;
  for (const auto& [path, value] : key_pattern) {
    fields.push_back(index_field_values(doc, path));
    directions.push_back(field_direction(value));
    product *= fields.back().values.size();
    // The flag stays set whatever later factors do to the product, and the search is then skipped
    // altogether. A field without values makes the product 0, so the loop below runs no rounds and
    // the fallback answers.
    if (product > kMaxCompoundKeys) too_many = true;
  }
  if (!too_many) {
    // Odometer over the value lists, the last field turning fastest.
    std::vector<size_t> pos(fields.size(), 0);
    for (size_t n = 0; n < product; ++n) {
      std::vector<std::string> parts;
      // A combination with a value that cannot be encoded is passed over, but the odometer still
      // has to advance past it.
      bool encodable = true;
      for (size_t f = 0; f < fields.size() && encodable; ++f) {
        auto part =
            morvalen_core::sortkey::encode_value_directed(*fields[f].values[pos[f]], directions[f]);
        if (!part)
          encodable = false;
        else
          parts.push_back(std::move(*part));
      }
      if (encodable) {
        // A single field is compared in its bare encoding and several are joined first. This must
        // agree with the form of the key passed in, or no combination would match.
        const std::string combo = parts.size() == 1 ? parts.front() : compound_join(parts);
        if (combo == key) {
          BsonDocument out;
          size_t f = 0;
          for (const auto& [path, value] : key_pattern) {
            out.append(path, *fields[f].values[pos[f]]);
            ++f;
          }
          return out;
        }
      }
      // Advances the last field and carries leftward on wraparound. With 2 and 3 values the
      // positions run (0,0), (0,1), (0,2), (1,0) and so on, six in all. The decrement inside the
      // condition lets the unsigned index stop after 0.
      for (size_t f = fields.size(); f-- > 0;) {
        if (++pos[f] < fields[f].values.size()) break;
        pos[f] = 0;
      }
    }
  }
  BsonDocument out;
  for (const auto& [path, value] : key_pattern) {
    const BsonValue* found = morvalen_core::paths::get_path(doc, path);
    // An unresolved path still yields a field, holding a default BsonValue, so the message names
    // the whole key pattern.
    out.append(path, found != nullptr ? *found : BsonValue());
  }
  return out;
}

// Renders a key value in shell-like form, and hands the kinds not listed here to debug_value.
// Elements nested in those keep the diagnostic form: a plain int32 7 prints as 7, but inside an
// array it prints as Array([Int32(7)]).
std::string dup_key_value_text(const BsonValue& value) {
  switch (value.type()) {
    case BsonType::kDouble: {
      const double d = value.as_double();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
      if (d != std::trunc(d)) return fixed_shortest(d);
      // Every digit of the integer the double holds exactly, then ".0".
      char buf[512];
      // Precision 0 loses nothing, since the value is known to be integral here. The double
      // nearest to 1e23 prints as 99999999999999991611392.0.
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
      return std::string(buf, r.ptr) + ".0";
    }
    case BsonType::kString:
      return "\"" + value.as_string() + "\"";
    case BsonType::kBoolean:
      return value.as_bool() ? "true" : "false";
    case BsonType::kNull:
      return "null";
    case BsonType::kInt32:
      return std::to_string(value.as_int32());
    case BsonType::kInt64:
      return std::to_string(value.as_int64());
    case BsonType::kObjectId:
      return "ObjectId('" + value.as_object_id().to_hex() + "')";
    case BsonType::kDecimal128:
      return value.as_decimal().to_string();
    default:
      return debug_value(value);
  }
}

// For namespace shop.items, index sku_1 and {sku: "x"} the text ends in: shop.items index: sku_1
// dup key: { sku: "x" }. An empty key document gives { }.
std::string format_dup_key_errmsg(std::string_view ns, std::string_view index,
                                  const BsonDocument& key_value) {
  std::string out(kDupKeyPrefix);
  out += ns;
  out += " index: ";
  out += index;
  out += " dup key: {";
  bool first = true;
  for (const auto& [name, value] : key_value) {
    out += first ? " " : ", ";
    first = false;
    out += name + ": " + dup_key_value_text(value);
  }
  out += " }";
  return out;
}

// Lists the keys the document has to hold in a unique index. A document outside the partial filter
// gives an empty list, so the callers' loops have nothing to check or claim; a filter that cannot
// be evaluated is an error, not an empty list.
std::expected<std::vector<std::string>, StorageError> claim_keys(const BsonDocument& doc,
                                                                 const IndexDesc& index) {
  auto inside = doc_in_partial(doc, index);
  if (!inside) return std::unexpected(std::move(inside.error()));
  if (!*inside) return std::vector<std::string>{};
  return index_key_variants(doc, index.key, index.sparse);
}

// Claims a key by inserting its row, so the insert itself is the uniqueness test. The cursor must
// be opened with overwrite=false, as update_unique_claims does; otherwise the insert would replace
// another record's claim instead of failing.
std::expected<void, StorageError> take_claim(morvalen_wt::Cursor& claims, std::string_view db,
                                             std::string_view coll, const IndexDesc& index,
                                             const BsonDocument& doc, std::string_view key,
                                             int64_t record_id, bool accept_own) {
  if (auto r = claims.reset(); !r) return wt_failure(std::move(r.error()));
  set_claim_key(claims, db, coll, index.name, key);
  claims.set_value_q(record_id);
  auto inserted = claims.insert();
  if (inserted) return {};
  if (inserted.error().code != morvalen_wt::kDuplicateKey) {
    return wt_failure(std::move(inserted.error()));
  }
  // The row exists already. With accept_own the claim still succeeds if this record is the holder;
  // a claim that can no longer be found gives an empty optional, which never equals record_id and
  // so counts as a duplicate.
  if (accept_own) {
    auto holder = claim_holder(claims, db, coll, index.name, key);
    if (!holder) return std::unexpected(std::move(holder.error()));
    if (*holder == record_id) return {};
  }
  return std::unexpected(duplicate(index, doc, key));
}

// Removes the claim only if record_id holds it. A missing claim or one held by another record is
// left as it is and reported as success, so releasing twice, or releasing a key that was never
// claimed, does no harm.
std::expected<void, StorageError> release_claim(morvalen_wt::Cursor& claims, std::string_view db,
                                                std::string_view coll, std::string_view index,
                                                std::string_view key, int64_t record_id) {
  if (auto r = claims.reset(); !r) return wt_failure(std::move(r.error()));
  set_claim_key(claims, db, coll, index, key);
  if (auto r = claims.search(); !r) {
    if (r.error().code == morvalen_wt::kNotFound) return {};
    return wt_failure(std::move(r.error()));
  }
  auto holder = claims.get_value_q();
  if (!holder || *holder != record_id) return {};
  if (auto r = claims.remove(); !r && r.error().code != morvalen_wt::kNotFound) {
    return wt_failure(std::move(r.error()));
  }
  return {};
}

// Does the work of release_claim with a key packed by hand into a buffer the caller supplies and
// can reuse over many releases. A missing claim and a foreign holder count as success here too.
std::expected<void, StorageError> release_claim_raw(morvalen_wt::Cursor& claims, std::string& buf,
                                                    std::string_view db, std::string_view coll,
                                                    std::string_view index, std::string_view key,
                                                    int64_t record_id) {
  // A text column cannot carry a NUL: refused as the typed key refuses it.
  for (std::string_view name : {db, coll, index}) {
    if (name.find('\0') != std::string_view::npos) {
      return wt_failure(morvalen_wt::WtError::interior_nul());
    }
  }
  if (auto r = claims.reset(); !r) return wt_failure(std::move(r.error()));
  buf.clear();
  morvalen_wt::append_packed_text(buf, db);
  morvalen_wt::append_packed_text(buf, coll);
  morvalen_wt::append_packed_text(buf, index);
  // The last column goes in as bare bytes up to the end of the key, with no length or terminator,
  // after the three text columns in the order set_claim_key uses. Any difference would make the
  // search miss the row.
  buf.append(escape_kb(key));
  claims.set_key_raw(buf);
  if (auto r = claims.search(); !r) {
    if (r.error().code == morvalen_wt::kNotFound) return {};
    return wt_failure(std::move(r.error()));
  }
  auto value = claims.view_value_raw();
  if (!value) return {};
  // take_claim stored the holder as a single integer column, so the raw value unpacks to one
  // record id.
  auto holder = morvalen_wt::unpack_int(*value);
  if (!holder || holder->value != record_id) return {};
  if (auto r = claims.remove(); !r && r.error().code != morvalen_wt::kNotFound) {
    return wt_failure(std::move(r.error()));
  }
  return {};
}

// Moves a record's claims from its old version to its new one. If the old keys are a and b and the
// new ones b and c, a is released, b is left alone and c is taken. The first error returns at
// once, and steps already done are not undone here.
std::expected<void, StorageError> update_unique_claims(morvalen_wt::Session& session,
                                                       std::string_view db, std::string_view coll,
                                                       const BsonDocument& old_doc,
                                                       const BsonDocument& new_doc,
                                                       const std::vector<IndexDesc>& indexes,
                                                       int64_t record_id) {
  // Opened at the first index whose claims need work and then reused, so an update that touches no
  // unique key opens no cursor.
  std::optional<morvalen_wt::Cursor> claims;
  for (const IndexDesc& index : indexes) {
    if (!index.enforces_unique()) continue;
    // Every key the old version may hold a claim for (the partial filter is
    // not consulted: a release only removes this record's own claims).
    auto old_keys = index_key_variants(old_doc, index.key, index.sparse);
    if (!old_keys) return std::unexpected(std::move(old_keys.error()));
    auto old_claimed = claim_keys(old_doc, index);
    if (!old_claimed) return std::unexpected(std::move(old_claimed.error()));
    auto new_keys = claim_keys(new_doc, index);
    if (!new_keys) return std::unexpected(std::move(new_keys.error()));
    const std::unordered_set<std::string> keep(new_keys->begin(), new_keys->end());
    const std::unordered_set<std::string> held(old_claimed->begin(), old_claimed->end());
    // Equal sets alone are not enough to skip. If the old version fell outside the partial filter,
    // old_claimed is empty while old_keys is not, and the loop below must still release claims the
    // record may hold for them.
    if (keep == held && *old_keys == *old_claimed) continue;
    if (!claims) {
      auto c = session.open_cursor(kUniqueKeysTable, "overwrite=false");
      if (!c) return wt_failure(std::move(c.error()));
      claims.emplace(std::move(*c));
    }
    for (const std::string& key : *old_keys) {
      if (keep.contains(key)) continue;
      if (auto r = release_claim(*claims, db, coll, index.name, key, record_id); !r) return r;
    }
    for (const std::string& key : *new_keys) {
      if (held.contains(key)) continue;
      // Passes accept_own because the record may already hold a key that the old version's claim
      // list leaves out; finding its own row is then no conflict.
      if (auto r = take_claim(*claims, db, coll, index, new_doc, key, record_id, true); !r)
        return r;
    }
  }
  return {};
}

}  // namespace morvalen_storage
