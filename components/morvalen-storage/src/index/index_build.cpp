#include "morvalen_storage/index_build.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <mutex>

#include "morvalen_storage/catalog.h"
#include "morvalen_storage/catalog_cache.h"
#include "morvalen_storage/index_catalog.h"
#include "morvalen_storage/index_eligibility.h"
#include "morvalen_storage/index_entries.h"
#include "morvalen_storage/index_keys.h"
#include "morvalen_storage/packed_keys.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/scan.h"
#include "morvalen_storage/sessions.h"
#include "morvalen_storage/storage.h"
#include "morvalen_storage/tables.h"
#include "morvalen_storage/unique_claims.h"

namespace morvalen_storage {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonType;
using morvalen_core::BsonValue;

namespace {

constexpr std::string_view kOptionsConflictPrefix = "Index with name '";
constexpr std::string_view kOptionsConflictSuffix = "' already exists with different options";
constexpr std::string_view kUnsupportedSuffix = " are not supported by the Core storage engine yet";
// The options that make two indexes of one name and key different.
constexpr std::array<std::string_view, 5> kComparedOptions = {
    "unique", "sparse", "hidden", "expireAfterSeconds", "partialFilterExpression"};

// Shortest round-trip digits in the style of the diagnostic form: plain
// with at least one fractional digit, exponent form (1e20, 1.5e-7) for
// magnitudes below 1e-4 or from 1e16 on.
std::string double_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::array<char, 64> buf{};
  const double mag = std::fabs(v);
  if (mag != 0 && (mag < 1e-4 || mag >= 1e16)) {
    auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
    std::string text(buf.data(), end);
    // "1e+20" -> "1e20", "1.5e-07" -> "1.5e-7".
    const size_t e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      negative = exponent[0] == '-';
      exponent.erase(0, 1);
    }
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    return mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  std::string text(buf.data(), end);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string array_rendering(const BsonArray& items) {
  std::string out = "Array([";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += diagnostic_rendering(items[i]);
  }
  return out + "])";
}

std::string doc_body(const BsonDocument& doc) {
  std::string out = "{";
  bool first = true;
  for (const auto& [field, value] : doc) {
    if (!first) out += ", ";
    first = false;
    out += quoted_text(field);
    out += ": ";
    out += diagnostic_rendering(value);
  }
  return out + "}";
}

// Bytes of entries the running build has written on this thread.
thread_local uint64_t BUILD_BYTES = 0;

bool is_key_number(const BsonValue& v) { return v.is_double() || v.is_int32() || v.is_int64(); }

// The document's entries in one index, without claims.
std::expected<void, StorageError> write_entries_only(morvalen_wt::Session& s, std::string_view db,
                                                     std::string_view coll, const BsonDocument& doc,
                                                     const IndexDesc& index, int64_t record_id) {
  auto entries = packed_entry_keys(doc, index, record_id);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<IndexEntry> named;
  named.reserve(entries->size());
  for (std::string& entry : *entries) named.emplace_back(index.name, std::move(entry));
  return insert_index_entries(s, db, coll, named);
}

// Duplicates may already exist under prepareUnique alone: the first
// holder of a key claims it, later holders are indexed without a claim.
std::expected<void, StorageError> write_prepared_unique_entries(
    morvalen_wt::Session& s, std::string_view db, std::string_view coll, const BsonDocument& doc,
    const IndexDesc& index, int64_t record_id) {
  auto keys = claim_keys(doc, index);
  if (!keys) return std::unexpected(std::move(keys.error()));
  if (!keys->empty()) {
    auto claims = s.open_cursor(kUniqueKeysTable, "overwrite=false");
    if (!claims) return wt_failure(std::move(claims.error()));
    for (const std::string& key : *keys) {
      if (auto r = claims->reset(); !r) return wt_failure(std::move(r.error()));
      auto taken = take_claim(*claims, db, coll, index, doc, key, record_id, true);
      if (!taken && !taken.error().is<StorageError::DuplicateKey>()) {
        return std::unexpected(std::move(taken.error()));
      }
    }
  }
  return write_entries_only(s, db, coll, doc, index, record_id);
}

// The entries of an index build, or of one part of it, to be written in key
// order: the engine takes keys in order far faster than in record order,
// and one order over the whole build matters, since entries of a second
// batch landing between those of the first swell pages the build's open
// transaction still holds, which the engine then splits and rebuilds again
// and again.
//
// Entries lie end to end in one buffer, and the sort moves small items
// that carry each entry's first 16 bytes (a key and most of its record
// id), so most comparisons read no entry at all. Past its share of the
// spill budget the sorted entries go to a run file and the build goes on
// in memory.
class EntrySorter {
 public:
  EntrySorter(const morvalen_core::spill::Budget& budget, size_t share)
      : budget_(&budget), run_bytes_(std::max<size_t>(share, kMinRunBytes)) {}

  std::expected<void, StorageError> add(std::string_view entry) {
    Item item;
    item.offset = arena_.size();
    item.size = entry.size();
    for (size_t i = 0; i < 16; ++i) {
      const auto byte = i < entry.size() ? static_cast<unsigned char>(entry[i]) : 0u;
      uint64_t& word = i < 8 ? item.head : item.next;
      word = (word << 8) | byte;
    }
    arena_.append(entry);
    items_.push_back(item);
    held_ += entry.size() + sizeof(Item);
    if (held_ >= run_bytes_) return spill_run();
    return {};
  }

  // Sorts what is held; then the held entries and the runs read in order.
  void seal() { sort_held(); }
  size_t held_count() const { return items_.size(); }
  std::string_view held(size_t i) const { return view(items_[i]); }
  std::vector<morvalen_core::spill::SpillFile>& runs() { return runs_; }

 private:
  struct Item {
    uint64_t head = 0;
    uint64_t next = 0;
    size_t offset = 0;
    size_t size = 0;
  };

  std::string_view view(const Item& item) const {
    return std::string_view(arena_).substr(item.offset, item.size);
  }

  // Every entry is of one index, so the entries alone give the key order.
  void sort_held() {
    std::sort(items_.begin(), items_.end(), [&](const Item& a, const Item& b) {
      if (a.head != b.head) return a.head < b.head;
      if (a.next != b.next) return a.next < b.next;
      // Equal first 16 bytes (or an entry shorter than 16, padded with 0):
      // the whole entries decide.
      return view(a) < view(b);
    });
  }

  std::expected<void, StorageError> spill_run() {
    sort_held();
    auto file = morvalen_core::spill::SpillFile::create(budget_->dir);
    if (!file) return std::unexpected(StorageError::internal(std::move(file.error())));
    for (const Item& item : items_) {
      if (auto r = file->write(view(item)); !r) {
        return std::unexpected(StorageError::internal(std::move(r.error())));
      }
    }
    if (auto r = file->rewind(); !r) {
      return std::unexpected(StorageError::internal(std::move(r.error())));
    }
    runs_.push_back(std::move(*file));
    items_.clear();
    arena_.clear();
    held_ = 0;
    return {};
  }

  // A floor under the run size, so that a small budget cannot open a file
  // for every few entries.
  static constexpr size_t kMinRunBytes = size_t{1} << 20;
  const morvalen_core::spill::Budget* budget_;
  size_t run_bytes_;
  std::string arena_;
  std::vector<Item> items_;
  size_t held_ = 0;
  std::vector<morvalen_core::spill::SpillFile> runs_;
};

// Writes the entries of every sorter as one ascending sequence through one
// raw cursor whose keys share the collection's and the index's packed
// prefix.
class SortedEntryWriter {
 public:
  SortedEntryWriter(morvalen_wt::Session& s, std::string_view db, std::string_view coll,
                    std::string_view index)
      : s_(s), db_(db), coll_(coll), index_(index) {}

  std::expected<void, StorageError> finish(std::vector<EntrySorter>& sorters) {
    for (EntrySorter& sorter : sorters) sorter.seal();
    if (sorters.size() == 1 && sorters.front().runs().empty()) {
      const EntrySorter& only = sorters.front();
      for (size_t i = 0; i < only.held_count(); ++i) {
        if (auto r = insert(only.held(i)); !r) return r;
      }
    } else if (auto r = merge(sorters); !r) {
      return r;
    }
    if (cursor_) {
      if (auto r = cursor_->reset(); !r) return wt_failure(std::move(r.error()));
    }
    return {};
  }

 private:
  // Every run and every sorter's held entries is a source; each source's
  // next entry waits in a heap.
  std::expected<void, StorageError> merge(std::vector<EntrySorter>& sorters) {
    struct Source {
      EntrySorter* sorter;
      // A run of the sorter, or its held entries when none.
      morvalen_core::spill::SpillFile* run;
      size_t held_at = 0;
      std::string next;
    };
    std::vector<Source> sources;
    for (EntrySorter& sorter : sorters) {
      for (auto& run : sorter.runs()) sources.push_back(Source{&sorter, &run, 0, {}});
      sources.push_back(Source{&sorter, nullptr, 0, {}});
    }
    // Loads the source's next entry; false when it has none left.
    auto advance = [&](size_t i) -> std::expected<bool, StorageError> {
      Source& source = sources[i];
      if (source.run == nullptr) {
        if (source.held_at == source.sorter->held_count()) return false;
        source.next.assign(source.sorter->held(source.held_at++));
        return true;
      }
      auto got = source.run->read(source.next);
      if (!got) return std::unexpected(StorageError::internal(std::move(got.error())));
      return *got;
    };
    auto later = [&](size_t a, size_t b) { return sources[a].next > sources[b].next; };
    std::vector<size_t> heap;
    for (size_t i = 0; i < sources.size(); ++i) {
      auto got = advance(i);
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got) heap.push_back(i);
    }
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), later);
      const size_t i = heap.back();
      if (auto r = insert(sources[i].next); !r) return r;
      auto got = advance(i);
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got) {
        std::push_heap(heap.begin(), heap.end(), later);
      } else {
        heap.pop_back();
      }
    }
    return {};
  }

  std::expected<void, StorageError> insert(std::string_view entry) {
    if (!packed_prefix_) {
      // A name with a NUL byte cannot be packed: the typed setters refuse
      // it alike.
      packed_prefix_ = index_entries_prefix(db_, coll_, index_);
      if (!packed_prefix_) {
        return insert_index_entries(s_, db_, coll_, index_,
                                    std::vector<std::string>{std::string(entry)});
      }
      auto opened = s_.open_cursor(kIndexEntriesTable, kRawCursorConfig);
      if (!opened) return wt_failure(std::move(opened.error()));
      cursor_.emplace(std::move(*opened));
      key_ = *packed_prefix_;
    }
    key_.resize(packed_prefix_->size());
    key_.append(entry);
    cursor_->set_key_raw(key_);
    cursor_->set_value_u("");
    if (auto r = cursor_->insert(); !r) return wt_failure(std::move(r.error()));
    return {};
  }

  morvalen_wt::Session& s_;
  std::string_view db_;
  std::string_view coll_;
  std::string index_;
  std::optional<std::string> packed_prefix_;
  std::string key_;
  std::optional<morvalen_wt::Cursor> cursor_;
};

}  // namespace

bool rollback_outgrew_budget(const StorageError& error, uint64_t written, uint64_t budget) {
  return error.is<StorageError::WriteConflict>() && written > budget / 2;
}

IndexKind index_kind_of(const BsonDocument& key_pattern) {
  bool sphere = false;
  for (const auto& [field, value] : key_pattern) {
    if (!value.is_string()) continue;
    if (value.as_string() == "2d") return IndexKind::k2d;
    if (value.as_string() == "2dsphere") sphere = true;
  }
  return sphere ? IndexKind::k2dSphere : IndexKind::kRegular;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\0':
        out += "\\0";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    // C1 controls (U+0080..U+009F) are the two-byte sequences C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        out += fmt::format("\\u{{{:x}}}", next);
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out + "\"";
}

std::string diagnostic_rendering(const BsonDocument& doc) {
  return "Document(" + doc_body(doc) + ")";
}

std::string diagnostic_rendering(const BsonValue& value) {
  switch (value.type()) {
    case BsonType::kDouble:
      return "Double(" + double_text(value.as_double()) + ")";
    case BsonType::kString:
      return "String(" + quoted_text(value.as_string()) + ")";
    case BsonType::kDocument:
      return diagnostic_rendering(value.as_document());
    case BsonType::kArray:
      return array_rendering(value.as_array());
    case BsonType::kBoolean:
      return value.as_bool() ? "Boolean(true)" : "Boolean(false)";
    case BsonType::kInt32:
      return fmt::format("Int32({})", value.as_int32());
    case BsonType::kInt64:
      return fmt::format("Int64({})", value.as_int64());
    case BsonType::kNull:
      return "Null";
    case BsonType::kUndefined:
      return "Undefined";
    case BsonType::kMinKey:
      return "MinKey";
    case BsonType::kMaxKey:
      return "MaxKey";
    case BsonType::kObjectId:
      return "ObjectId(\"" + value.as_object_id().to_hex() + "\")";
    case BsonType::kDecimal128:
      return "Decimal128(" + value.as_decimal().to_string() + ")";
    case BsonType::kDateTime:
      return fmt::format("DateTime({})", value.as_date_time().millis);
    case BsonType::kTimestamp:
      return fmt::format("Timestamp({{ time: {}, increment: {} }})", value.as_timestamp().seconds,
                         value.as_timestamp().increment);
    case BsonType::kRegex:
      return "RegularExpression(/" + value.as_regex().pattern + "/" + value.as_regex().options +
             ")";
    case BsonType::kSymbol:
      return "Symbol(" + quoted_text(value.as_symbol().value) + ")";
    case BsonType::kJavaScript:
      return "JavaScriptCode(" + quoted_text(value.as_javascript().code) + ")";
    default:
      return morvalen_core::debug_string(value);
  }
}

std::expected<void, StorageError> check_key_pattern(const BsonDocument& key_pattern) {
  if (index_kind_of(key_pattern) != IndexKind::kRegular) return {};
  for (const auto& [field, value] : key_pattern) {
    if (is_key_number(value)) continue;
    std::string kind = value.is_string() ? value.as_string() : diagnostic_rendering(value);
    return std::unexpected(StorageError::CreateIndexUnsupported{
        fmt::format("{} indexes (field {}){}", kind, quoted_text(field), kUnsupportedSuffix)});
  }
  return {};
}

bool key_patterns_equal(const BsonDocument& a, const BsonDocument& b) {
  if (a.size() != b.size()) return false;
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first) return false;
    const BsonValue& va = ia->second;
    const BsonValue& vb = ib->second;
    if (is_key_number(va) && is_key_number(vb)) {
      if (direction_of(va) != direction_of(vb)) return false;
    } else if (!(va == vb)) {
      return false;
    }
  }
  return true;
}

std::expected<void, StorageError> compare_with_existing(
    std::string_view name, const BsonDocument& requested_key, const BsonDocument& requested_options,
    const std::optional<BsonDocument>& stored_key,
    const std::optional<BsonDocument>& stored_options) {
  if (!stored_key || !key_patterns_equal(requested_key, *stored_key)) {
    const BsonDocument empty;
    return std::unexpected(StorageError::IndexKeySpecsConflict{fmt::format(
        "An existing index has the same name as the requested index. Requested index: {{ key: "
        "{}, name: {} }}, existing index: {{ key: {}, name: {} }}",
        diagnostic_rendering(requested_key), quoted_text(name),
        diagnostic_rendering(stored_key ? *stored_key : empty), quoted_text(name))});
  }
  const BsonDocument no_options;
  const BsonDocument& stored = stored_options ? *stored_options : no_options;
  for (std::string_view option : kComparedOptions) {
    const BsonValue* want = requested_options.get(option);
    const BsonValue* have = stored.get(option);
    const bool same = (want == nullptr && have == nullptr) ||
                      (want != nullptr && have != nullptr && *want == *have);
    if (!same) {
      return std::unexpected(StorageError::IndexOptionsConflict{
          fmt::format("{}{}{}", kOptionsConflictPrefix, name, kOptionsConflictSuffix)});
    }
  }
  return {};
}

BsonDocument build_stored_options(const BsonDocument& options, IndexKind kind) {
  BsonDocument stored = options;
  stored.set(kEntryFormatOption, int32_t{3});
  if (kind != IndexKind::kRegular) stored.set(kMultikeyOption, true);
  if (kind == IndexKind::k2dSphere && stored.get("2dsphereIndexVersion") == nullptr) {
    stored.set("2dsphereIndexVersion", int32_t{3});
  }
  return stored;
}

std::expected<bool, StorageError> Storage::create_index(std::string_view db, std::string_view coll,
                                                        std::string_view name,
                                                        const BsonDocument& key,
                                                        const BsonDocument& options) {
  auto held = lock_for_ddl(db, coll);
  if (!held) return std::unexpected(std::move(held.error()));
  if (name == kIdIndexName) return false;
  if (auto checked = check_key_pattern(key); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return retry_conflicts("create_index", [&]() -> std::expected<bool, StorageError> {
    BUILD_BYTES = 0;
    auto op = op_session();
    if (!op) return std::unexpected(std::move(op.error()));
    auto built = with_statement_txn(*op, [&](morvalen_wt::Session& s) {
      return create_index_in_txn(s, db, coll, name, key, options);
    });
    if (!built && rollback_outgrew_budget(built.error(), BUILD_BYTES, txn_byte_budget())) {
      return std::unexpected(StorageError(StorageError::TransactionTooLargeForCache{}));
    }
    return built;
  });
}

std::expected<bool, StorageError> Storage::create_index_in_txn(
    morvalen_wt::Session& s, std::string_view db, std::string_view coll, std::string_view name,
    const BsonDocument& key, const BsonDocument& options) {
  const IndexKind kind = index_kind_of(key);
  if (auto r = ensure_collection(s, db, coll, data_nonlogged_); !r) {
    return std::unexpected(std::move(r.error()));
  }

  // An index of that name: the request either names it or conflicts.
  {
    auto cursor = s.open_cursor(kIndexesTable);
    if (!cursor) return wt_failure(std::move(cursor.error()));
    cursor->set_key_sss(db, coll, name);
    if (auto found = cursor->search(); found) {
      auto value = cursor->get_value_u();
      if (!value) return wt_failure(std::move(value.error()));
      auto row = decode_doc(*value);
      if (!row) return std::unexpected(std::move(row.error()));
      std::optional<BsonDocument> stored_key;
      std::optional<BsonDocument> stored_options;
      if (const BsonValue* k = row->get("key"); k != nullptr && k->is_document()) {
        stored_key = k->as_document();
      }
      if (const BsonValue* o = row->get("options"); o != nullptr && o->is_document()) {
        stored_options = o->as_document();
      }
      if (auto same = compare_with_existing(name, key, options, stored_key, stored_options);
          !same) {
        return std::unexpected(std::move(same.error()));
      }
      return false;
    } else if (found.error().code != morvalen_wt::kNotFound) {
      return wt_failure(std::move(found.error()));
    }
  }

  BsonDocument stored_options = build_stored_options(options, kind);
  const IndexDesc desc = index_desc_of(IndexRow{std::string(name), key, stored_options});
  const std::optional<std::vector<std::string>> fields = fields_read_by(desc);
  // Each document's claims are taken in collection order, so a unique
  // index finds a duplicate already in the collection (naming the later
  // document) as it is built and later writes meet the claims of the
  // documents indexed here. Plain entries are gathered and written in key
  // order, which the engine takes far faster than keys in record order.
  std::optional<morvalen_wt::Cursor> claims;
  // An index that takes no claims and reads only top-level fields has its
  // entries read from the stored bytes; a document that holds an array on
  // a key path (it makes the index multikey) or that does not read so is
  // decoded as before.
  const std::optional<RawKeyPlan> raw_plan =
      kind == IndexKind::kRegular && !desc.enforces_unique() ? raw_key_plan(desc) : std::nullopt;
  // What one part of the walk gathers.
  struct Part {
    explicit Part(EntrySorter s) : sorter(std::move(s)) {}
    EntrySorter sorter;
    uint64_t bytes = 0;
    bool multikey = false;
    std::string raw_entry;
  };
  auto build_one = [&](Part& part, int64_t record_id,
                       std::string_view bson) -> std::expected<void, StorageError> {
    if (raw_plan) {
      switch (raw_entry_key(bson, *raw_plan, record_id, part.raw_entry)) {
        case RawKeyOutcome::kEntry:
          part.bytes += part.raw_entry.size() + name.size();
          return part.sorter.add(part.raw_entry);
        case RawKeyOutcome::kNone:
          return {};
        case RawKeyOutcome::kDecode:
          break;
      }
    }
    auto doc = fields ? decode_fields(bson, *fields) : decode_doc(bson);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (kind == IndexKind::kRegular && !part.multikey) {
      // A document outside the partial filter never makes the index
      // multikey.
      bool inside = true;
      if (desc.partial_filter) {
        auto in = doc_in_partial(*doc, desc);
        if (!in) return std::unexpected(std::move(in.error()));
        inside = *in;
      }
      if (inside && doc_makes_multikey(*doc, key)) part.multikey = true;
    }
    if (kind != IndexKind::kRegular) {
      // Geo keys are cells, never checked for duplicates.
    } else if (desc.prepare_unique && !desc.unique) {
      return write_prepared_unique_entries(s, db, coll, *doc, desc, record_id);
    } else if (desc.enforces_unique()) {
      if (!claims) {
        auto opened = s.open_cursor(kUniqueKeysTable, "overwrite=false");
        if (!opened) return wt_failure(std::move(opened.error()));
        claims.emplace(std::move(*opened));
      }
      auto keys = claim_keys(*doc, desc);
      if (!keys) return std::unexpected(std::move(keys.error()));
      for (const std::string& claim : *keys) {
        if (auto r = claims->reset(); !r) return wt_failure(std::move(r.error()));
        if (auto r = take_claim(*claims, db, coll, desc, *doc, claim, record_id, false); !r) {
          return r;
        }
      }
    }
    auto entries = packed_entry_keys(*doc, desc, record_id);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (std::string& entry : *entries) {
      part.bytes += entry.size() + name.size();
      if (auto r = part.sorter.add(entry); !r) return r;
    }
    return {};
  };

  // Entries that come from each document alone (no claims, no partial
  // filter, no writes in the session) are gathered in record-id ranges side
  // by side, each range sorted on its own, and merged as they are written.
  // The collection's lock keeps its records as they are meanwhile; in a
  // user transaction, whose own writes only its session sees, the walk
  // stays single.
  const morvalen_core::spill::Budget& budget = spill_budget();
  std::vector<Part> parts;
  std::expected<void, StorageError> visited;
  if (raw_plan && !desc.prepare_unique && ACTIVE_TXN_SESSION == nullptr) {
    visited = visit_records_split(
        s, db, coll,
        [&](size_t n) {
          // The parts share the spill budget; an empty collection has one.
          const size_t count = std::max<size_t>(n, 1);
          for (size_t i = 0; i < count; ++i) {
            parts.emplace_back(EntrySorter(budget, budget.bytes / count));
          }
        },
        [&](size_t i, int64_t record_id, std::string_view, std::string_view bson) {
          return build_one(parts[i], record_id, bson);
        });
  } else {
    parts.emplace_back(EntrySorter(budget, budget.bytes));
    visited = visit_records(s, db, coll,
                            [&](int64_t record_id, std::string_view,
                                std::string_view bson) -> std::expected<bool, StorageError> {
                              if (auto r = build_one(parts.front(), record_id, bson); !r)
                                return std::unexpected(std::move(r.error()));
                              return true;
                            });
  }
  bool multikey = false;
  std::vector<EntrySorter> sorters;
  sorters.reserve(parts.size());
  for (Part& part : parts) {
    BUILD_BYTES += part.bytes;
    multikey = multikey || part.multikey;
    sorters.push_back(std::move(part.sorter));
  }
  if (!visited) return std::unexpected(std::move(visited.error()));
  SortedEntryWriter writer(s, db, coll, desc.name);
  if (auto r = writer.finish(sorters); !r) return std::unexpected(std::move(r.error()));
  if (multikey) stored_options.set(kMultikeyOption, true);

  BsonDocument row;
  row.append("key", key);
  row.append("options", std::move(stored_options));
  auto bytes = encode_doc(row);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  {
    auto cursor = s.open_cursor(kIndexesTable);
    if (!cursor) return wt_failure(std::move(cursor.error()));
    cursor->set_key_sss(db, coll, name);
    cursor->set_value_u(*bytes);
    if (auto r = cursor->insert(); !r) return wt_failure(std::move(r.error()));
    note_catalog_write(s);
  }

  if (!oplog_enabled()) return true;
  auto uuid = morvalen_storage::collection_uuid(s, db, coll);
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  // The whole specification, so that replay and restore rebuild the index
  // with its options (unique, sparse, partial, TTL, collation).
  BsonDocument spec;
  spec.append("v", int32_t{2});
  spec.append("key", key);
  spec.append("name", std::string(name));
  for (const auto& [field, value] : options) {
    if (field != "v" && field != "key" && field != "name") spec.append(field, value);
  }
  BsonDocument o;
  o.append("createIndexes", std::string(coll));
  o.append("indexes", BsonArray{BsonValue(std::move(spec))});
  std::vector<OplogEntry> entries;
  entries.push_back(oplog_entry_command(db, *uuid, std::move(o)));
  auto emitted = emit_oplog(s, std::move(entries), {std::nullopt});
  if (!emitted) return std::unexpected(std::move(emitted.error()));
  return true;
}

}  // namespace morvalen_storage
