// The update executor: finds the documents an update matches, applies the
// update step to each, rewrites the changed ones with their index entries,
// unique claims and oplog entries, and inserts the upserted document.
//
// Two paths: a multi-document update outside a user transaction scans once
// under the collection lock and then commits in chunks of bounded size;
// everything else runs in one engine transaction, repeated from its scan
// after a write conflict. On both, a plain top-level $set is written into
// the stored bytes where that gives what the update step would, and so is
// a row that a step computing each new document (a SQL UPDATE's) changed
// only in plain top-level values. On the single-transaction path, an
// update by one `_id` that the thread's updates found before reads that
// record again without the natural-order search, when it still holds that
// id.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <unordered_set>

#include "morvalen_core/diff.h"
#include "morvalen_core/paths.h"
#include "morvalen_core/query.h"
#include "morvalen_core/update.h"
#include "morvalen_storage/catalog.h"
#include "morvalen_storage/catalog_cache.h"
#include "morvalen_storage/found_ids.h"
#include "morvalen_storage/index_catalog.h"
#include "morvalen_storage/index_entries.h"
#include "morvalen_storage/lookups.h"
#include "morvalen_storage/multikey.h"
#include "morvalen_storage/oplog.h"
#include "morvalen_storage/packed_keys.h"
#include "morvalen_storage/planner.h"
#include "morvalen_storage/reads.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/storage.h"
#include "morvalen_storage/unique_claims.h"
#include "morvalen_storage/updates.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// Field of an update entry that carries the whole new document when
// replaying the entry's update description would not rebuild it byte for
// byte (the description lists new fields in byte order and says nothing
// about a change of order alone).
constexpr std::string_view kPostImageField = "postImage";
constexpr int32_t kUpdateDescriptionVersion = 2;
constexpr int32_t kSeedTwiceCode = 54;

// Ends the document whose length goes at `at` (0 for the outermost one).
void close_document(std::string& out, size_t at) {
  out.push_back('\0');
  put_le32(out, at, static_cast<uint32_t>(out.size() - at));
}

// Appends {postImage: <document>} to an encoded entry.
void append_post_image(std::string& entry, std::string_view document) {
  entry.pop_back();  // the document's terminating NUL
  entry.push_back('\x03');
  entry.append(kPostImageField);
  entry.push_back('\0');
  entry.append(document);
  close_document(entry, 0);
}

// The "o" of an update entry, {$v: 2, diff: <description>}, written
// straight from the description rather than from a document holding it.
std::string encode_update_o(const BsonDocument& description) {
  std::string o(4, '\0');
  morvalen_core::append_element(o, "$v", BsonValue(kUpdateDescriptionVersion));
  o.push_back('\x03');
  o.append("diff");
  o.push_back('\0');
  morvalen_core::append_document(o, description);
  close_document(o, 0);
  return o;
}

// {_id: <id>}, as encode_id_doc writes it, for an id already known to
// encode.
std::string encode_id_o2(const BsonValue& id) {
  std::string o(4, '\0');
  morvalen_core::append_element(o, "_id", id);
  close_document(o, 0);
  return o;
}

bool same_value_exactly(const BsonValue& a, const BsonValue& b);

// Same names in the same order with values of the same kinds and bits: two
// such documents encode to the same bytes.
bool same_document_exactly(const BsonDocument& a, const BsonDocument& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a.at(i).first != b.at(i).first) return false;
    if (!same_value_exactly(a.at(i).second, b.at(i).second)) return false;
  }
  return true;
}

bool same_value_exactly(const BsonValue& a, const BsonValue& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case morvalen_core::BsonType::kDouble: {
      // Bits, not numbers: 0.0 and -0.0 are written differently.
      const double x = a.as_double();
      const double y = b.as_double();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    // The common kinds compare directly, without the general comparison.
    case morvalen_core::BsonType::kString:
      return a.as_string() == b.as_string();
    case morvalen_core::BsonType::kInt32:
      return a.as_int32() == b.as_int32();
    case morvalen_core::BsonType::kInt64:
      return a.as_int64() == b.as_int64();
    case morvalen_core::BsonType::kDecimal128:
      return a.as_decimal().low == b.as_decimal().low && a.as_decimal().high == b.as_decimal().high;
    case morvalen_core::BsonType::kDocument:
      return same_document_exactly(a.as_document(), b.as_document());
    case morvalen_core::BsonType::kArray: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!same_value_exactly(x[i], y[i])) return false;
      }
      return true;
    }
    case morvalen_core::BsonType::kJavaScriptWithScope:
      return a.as_code_with_scope().code == b.as_code_with_scope().code &&
             same_document_exactly(a.as_code_with_scope().scope, b.as_code_with_scope().scope);
    default:
      // Strings, binaries, ids, times and the rest compare exactly.
      return a == b;
  }
}

// A value the replay of a description writes, with the rest of its path
// below the current level.
struct InPlaceWrite {
  std::span<const std::string_view> rest;
  const BsonValue* value;
};

// Whether `after` is known to be `before` with each write put in place of
// the value its path names, every other field left as it is. A replay
// writes a path that exists through documents where it is (at the first
// field of each name, as the replay finds it), so then the replay would
// rebuild `after` exactly. False when a write would go anywhere else (a
// missing field, through an array, beside a write below it) or the
// documents differ: the replay itself answers those.
bool same_with_writes(const BsonDocument& before, const BsonDocument& after,
                      std::span<const InPlaceWrite> writes) {
  if (before.size() != after.size()) return false;
  std::vector<std::pair<size_t, size_t>> at;  // (position, write)
  at.reserve(writes.size());
  for (size_t w = 0; w < writes.size(); ++w) {
    auto pos = before.index_of(writes[w].rest.front());
    if (!pos) return false;
    at.emplace_back(*pos, w);
  }
  std::sort(at.begin(), at.end());
  size_t next = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    const auto& [name, old_value] = before.at(i);
    const auto& [new_name, new_value] = after.at(i);
    if (name != new_name) return false;
    size_t end = next;
    while (end < at.size() && at[end].first == i) ++end;
    if (end == next) {
      if (!same_value_exactly(old_value, new_value)) return false;
      continue;
    }
    const InPlaceWrite& first = writes[at[next].second];
    if (first.rest.size() == 1) {
      // A whole value written here: alone, and the very value `after` holds.
      if (end - next != 1 || !same_value_exactly(*first.value, new_value)) return false;
    } else {
      if (!old_value.is_document() || !new_value.is_document()) return false;
      std::vector<InPlaceWrite> below;
      below.reserve(end - next);
      for (size_t k = next; k < end; ++k) {
        const InPlaceWrite& w = writes[at[k].second];
        if (w.rest.size() == 1) return false;
        below.push_back({w.rest.subspan(1), w.value});
      }
      if (!same_with_writes(old_value.as_document(), new_value.as_document(), below)) {
        return false;
      }
    }
    next = end;
  }
  return true;
}

// True when replaying `description` onto `before` is known to rebuild
// `after` exactly without doing the replay: the description only replaces
// values that exist (the usual $set of an existing field). False says
// nothing: the replay decides.
bool replays_in_place(const BsonDocument& before, const BsonDocument& after,
                      const BsonDocument& description) {
  // One pass over the description's few fields instead of a search each.
  const BsonValue* updated = nullptr;
  const BsonValue* removed = nullptr;
  const BsonValue* truncated = nullptr;
  for (const auto& [name, value] : description) {
    if (name == "updatedFields") {
      if (updated == nullptr) updated = &value;
    } else if (name == "removedFields") {
      if (removed == nullptr) removed = &value;
    } else if (name == "truncatedArrays") {
      if (truncated == nullptr) truncated = &value;
    }
  }
  if (updated == nullptr || !updated->is_document() || removed == nullptr || !removed->is_array() ||
      !removed->as_array().empty() || truncated == nullptr || !truncated->is_array() ||
      !truncated->as_array().empty()) {
    return false;
  }
  const BsonDocument& fields = updated->as_document();
  if (fields.empty()) return false;
  // Every path's components in one array, sized first so that the spans
  // into it stay valid.
  size_t count = 0;
  for (const auto& [path, value] : fields) {
    count += 1 + static_cast<size_t>(std::count(path.begin(), path.end(), '.'));
  }
  std::vector<std::string_view> parts;
  parts.reserve(count);
  std::vector<InPlaceWrite> writes;
  writes.reserve(fields.size());
  for (const auto& [path, value] : fields) {
    const size_t first = parts.size();
    morvalen_core::paths::append_path_parts(path, parts);
    writes.push_back({std::span<const std::string_view>(parts).subspan(first), &value});
  }
  return same_with_writes(before, after, writes);
}

// The kinds a top-level $set may find and write in place: their bytes are
// what decoding and encoding them again would write, and they compare by
// kind and bits.
bool plain_scalar(morvalen_core::BsonType t) {
  using morvalen_core::BsonType;
  switch (t) {
    case BsonType::kDouble:
    case BsonType::kString:
    case BsonType::kBinary:
    case BsonType::kObjectId:
    case BsonType::kBoolean:
    case BsonType::kDateTime:
    case BsonType::kNull:
    case BsonType::kInt32:
    case BsonType::kInt64:
      return true;
    default:
      return false;
  }
}

// Whether `name` is the decimal form of `index`, as an array's keys are
// written.
bool is_array_key(std::string_view name, size_t index) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, index);
  return ec == std::errc() && name == std::string_view(digits, static_cast<size_t>(end - digits));
}

// Whether a stored value the update leaves alone would come out of a
// decode and an encode byte for byte, and compares unchanged with itself:
// plain scalars and timestamps, documents of such values, and arrays of
// them under keys in order. Regular expressions are written back with
// their options sorted, while documents inside arrays and the rarer kinds
// compare in ways of their own; the general path answers for those.
bool keeps_its_bytes(const morvalen_core::RawElement& e) {
  using morvalen_core::BsonType;
  if (plain_scalar(e.type) || e.type == BsonType::kTimestamp) return true;
  if (e.type != BsonType::kDocument && e.type != BsonType::kArray) return false;
  const bool array = e.type == BsonType::kArray;
  auto it = e.as_document().iter();
  morvalen_core::RawElement child;
  size_t index = 0;
  while (it.next(child)) {
    if (array && (!is_array_key(child.name, index++) || child.type == BsonType::kDocument)) {
      return false;
    }
    if (!keeps_its_bytes(child)) return false;
  }
  return !it.error();
}

// One field of an update that only sets top-level fields.
struct SetField {
  std::string_view name;
  const BsonValue* value;
};

// A stored document with a top-level $set written into its bytes, framed
// as its record is stored, so that the bytes built here are the ones the
// engine takes.
struct InPlaceSet {
  std::string record;
  // Where the document starts in `record`.
  size_t bson_at = 0;
  std::string_view bson() const { return std::string_view(record).substr(bson_at); }
  // {_id: <the stored _id>}.
  std::string o2;
  // The set fields whose stored bytes differ from the new value's, which
  // the update description lists; none when the document is unchanged.
  std::vector<const SetField*> described;
};

// The document `stored` becomes under `set`, built from its bytes, when
// that is known to be exactly what decoding it, applying the update and
// encoding the result would give: every set field is there once with a
// plain value, everything else keeps its bytes, and no field an index
// reads (`indexed`) holds a document or an array, so that no index entry
// and no multikey flag can change. None otherwise. The record frames the
// document under `id_key`, as frame_doc_value does.
std::optional<InPlaceSet> set_in_place(std::string_view stored, std::string_view id_key,
                                       std::span<const SetField> set,
                                       std::span<const std::string_view> indexed) {
  using morvalen_core::BsonType;
  auto raw = morvalen_core::RawDocument::from(stored);
  if (!raw) return std::nullopt;
  InPlaceSet out;
  std::string& bson = out.record;
  bson.reserve(4 + id_key.size() + stored.size() + 16);
  bson.append(4, '\0');
  put_le32(bson, 0, static_cast<uint32_t>(id_key.size()));
  bson.append(id_key);
  out.bson_at = bson.size();
  bson.append(4, '\0');
  std::string_view id_element;
  // The set fields found so far, a bit for each by its place in `set`.
  uint64_t found = 0;
  // The stored elements kept since the last set field, copied in one go:
  // elements lie end to end in the stored bytes.
  const char* kept_begin = nullptr;
  const char* kept_end = nullptr;
  auto it = raw->iter();
  morvalen_core::RawElement e;
  while (it.next(e)) {
    // From the type byte to the value's end.
    const char* begin = e.name.data() - 1;
    const char* end = e.value.data() + e.value.size();
    const auto target = std::find_if(set.begin(), set.end(),
                                     [&](const SetField& f) { return f.name == e.name; });
    if (target == set.end()) {
      if (!keeps_its_bytes(e)) return std::nullopt;
      const bool nested = e.type == BsonType::kDocument || e.type == BsonType::kArray;
      if (nested && std::find(indexed.begin(), indexed.end(), e.name) != indexed.end()) {
        return std::nullopt;
      }
      if (id_element.empty() && e.name == "_id") {
        id_element = std::string_view(begin, static_cast<size_t>(end - begin));
      }
      if (kept_begin == nullptr) kept_begin = begin;
      kept_end = end;
      continue;
    }
    // A name stored twice is the general path's to settle.
    const uint64_t bit = uint64_t{1} << (target - set.begin());
    if (!plain_scalar(e.type) || (found & bit) != 0) return std::nullopt;
    found |= bit;
    if (kept_begin != nullptr) {
      bson.append(kept_begin, static_cast<size_t>(kept_end - kept_begin));
      kept_begin = nullptr;
    }
    const size_t at = bson.size();
    morvalen_core::append_element(bson, e.name, *target->value);
    // Plain values are equal and stored alike exactly when their kinds
    // and value bytes are the same.
    const std::string_view written = std::string_view(bson).substr(at + 1 + e.name.size() + 1);
    const bool same = static_cast<BsonType>(bson[at]) == e.type && written == e.value;
    if (!same) out.described.push_back(&*target);
  }
  const uint64_t all = set.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << set.size()) - 1;
  if (it.error() || found != all || id_element.empty()) return std::nullopt;
  if (kept_begin != nullptr) bson.append(kept_begin, static_cast<size_t>(kept_end - kept_begin));
  close_document(bson, out.bson_at);
  out.o2.reserve(id_element.size() + 5);
  out.o2.append(4, '\0');
  out.o2.append(id_element);
  close_document(out.o2, 0);
  return out;
}

// The "o" of an update entry for fields set in place, as encode_update_o
// writes their description: {$v: 2, diff: {updatedFields: {...},
// removedFields: [], truncatedArrays: []}}, the fields by name in byte
// order.
std::string encode_set_in_place_o(std::vector<const SetField*>& fields) {
  std::sort(fields.begin(), fields.end(),
            [](const SetField* a, const SetField* b) { return a->name < b->name; });
  static_assert(kUpdateDescriptionVersion == 2);
  // Everything but the fields and the lengths is the same in every entry:
  // the head up to the first field, and the two empty arrays after them.
  // Octal escapes: a hex one would run on into the name's letters.
  static constexpr char kHeadBytes[] =
      "\0\0\0\0"                    // the entry's length
      "\020$v\0\2\0\0\0"            // $v: 2
      "\3diff\0\0\0\0\0"            // diff: {
      "\3updatedFields\0\0\0\0\0";  //   updatedFields: {
  static constexpr char kTailBytes[] =
      "\4removedFields\0\5\0\0\0\0"     //   removedFields: []
      "\4truncatedArrays\0\5\0\0\0\0";  //   truncatedArrays: []
  constexpr std::string_view kHead(kHeadBytes, sizeof kHeadBytes - 1);
  constexpr std::string_view kTail(kTailBytes, sizeof kTailBytes - 1);
  static_assert(kHead.size() == 4 + 8 + 10 + 19 && kTail.size() == 20 + 22);
  constexpr size_t kDiffAt = 4 + 8 + 6;
  constexpr size_t kUpdatedAt = kHead.size() - 4;
  std::string o;
  o.reserve(kHead.size() + kTail.size() + 3 + fields.size() * 24);
  o.append(kHead);
  for (const SetField* f : fields) morvalen_core::append_element(o, f->name, *f->value);
  close_document(o, kUpdatedAt);
  o.append(kTail);
  close_document(o, kDiffAt);
  close_document(o, 0);
  return o;
}

// What an update derives from its collection's names alone: the
// namespace its entries name, the document table, the key packer (made on
// first use) and the record ids found. Statements cycle over a few
// tables, so a thread keeps the sets of the last few for its next updates
// of them. An update takes its set for its run and gives it back after,
// so an update that runs while another is under way on the thread builds
// its own.
struct CollNames {
  std::string ns;
  std::string doc_table;
  std::optional<CollKeyPacker> keys;
  FoundIds found;
};

// A few sets by collection, each null while an update holds it.
using RecentNames = RecentByCollection<std::unique_ptr<CollNames>>;

thread_local RecentNames recent_names;

}  // namespace

std::optional<int64_t> recent_found_id(std::string_view db, std::string_view coll,
                                       std::string_view id_key) {
  const RecentNames::Slot* kept = recent_names.find(db, coll);
  if (kept == nullptr || kept->value == nullptr) return std::nullopt;
  return kept->value->found.find(id_key);
}

namespace {

// What one engine transaction of an update reads once and collects.
struct TxnState {
  TxnState(Storage& store, const UpdateRequest& req, const ApplyStep& apply,
           morvalen_wt::Session& session)
      : store(store), req(req), apply(apply), session(session) {}
  // `index_list` may point into the state itself.
  TxnState(const TxnState&) = delete;
  TxnState& operator=(const TxnState&) = delete;
  ~TxnState() { give_back_names(); }

  Storage& store;
  const UpdateRequest& req;
  const ApplyStep& apply;
  morvalen_wt::Session& session;
  // The collection's names, taken for the update and given back after,
  // and the namespace among them.
  std::unique_ptr<CollNames> names;
  std::string_view ns;
  // The catalog entry read once (null for a collection without one), and
  // the index descriptions: the entry's own, or read apart without it.
  std::shared_ptr<const CatalogEntry> entry;
  std::vector<IndexDesc> read_indexes;
  const std::vector<IndexDesc>* index_list = &read_indexes;
  // Whether any index enforces unique keys: without one an update has no
  // claims to check or move.
  bool unique = false;
  bool oplog = false;
  bool images = false;
  std::optional<Uuid> uuid;
  std::vector<OplogEntry> entries;
  std::vector<std::optional<std::string>> pre_images;
  // The document cursor is raw: its keys are packed by the names' packer
  // rather than parsed by the engine at every search.
  std::optional<morvalen_wt::Cursor> docs;
  // A rewritten record's framed bytes, the buffer kept for the next one.
  std::string framed;

  // The record the document cursor rests on after reading it, so that its
  // rewrite needs no new search key; none once the cursor has moved on.
  std::optional<int64_t> positioned;

  // The fields of an update that only sets top-level fields to plain
  // values where no index reads them, and the top-level names the indexes
  // do read: such an update may be written into the stored bytes
  // (set_in_place). Empty when it may not.
  std::vector<SetField> plain_set;
  std::vector<std::string_view> indexed_names;

  // Whether the rows of an update whose step computes each new document
  // (no update document) may be written into the stored bytes when the
  // step only replaced plain values of top-level fields (computed_set),
  // and the top-level names the indexes read for that case.
  bool computed_in_place = false;
  std::vector<std::string_view> computed_indexed;

  // `known`: the collection's catalog entry when the caller has read it.
  std::expected<void, StorageError> prepare(std::shared_ptr<const CatalogEntry> known = nullptr) {
    take_names();
    // One catalog entry answers the indexes, the images flag and the UUID.
    if (known != nullptr) {
      entry = std::move(known);
    } else {
      auto read = catalog_entry(session, req.db, req.coll);
      if (!read) return std::unexpected(std::move(read.error()));
      entry = std::move(*read);
    }
    if (entry != nullptr) {
      index_list = &entry->indexes;
    } else {
      auto descs = index_descs(session, req.db, req.coll);
      if (!descs) return std::unexpected(std::move(descs.error()));
      read_indexes = std::move(*descs);
    }
    unique = std::any_of(indexes().begin(), indexes().end(),
                         [](const IndexDesc& d) { return d.enforces_unique(); });
    plan_plain_set();
    plan_computed_in_place();
    oplog = store.oplog_enabled();
    if (!oplog) return {};
    images = entry != nullptr && entry->pre_post_images;
    if (entry != nullptr && entry->uuid) {
      uuid = *entry->uuid;
      return {};
    }
    auto id = collection_uuid(session, req.db, req.coll);
    if (!id) return std::unexpected(std::move(id.error()));
    uuid = *id;
    return {};
  }

  const std::vector<IndexDesc>& indexes() const { return *index_list; }

  // The thread's kept names when they are this collection's, else new
  // ones.
  void take_names() {
    RecentNames::Slot* kept = recent_names.find(req.db, req.coll);
    if (kept != nullptr && kept->value != nullptr) {
      names = std::move(kept->value);
    } else {
      names = std::make_unique<CollNames>();
      names->ns = namespace_of(req.db, req.coll);
      names->doc_table = doc_table_for(req.db, req.coll);
    }
    ns = names->ns;
  }

  // Keeps the names for the thread's next update.
  void give_back_names() {
    if (names == nullptr) return;
    RecentNames::Slot* kept = recent_names.find(req.db, req.coll);
    if (kept == nullptr) {
      kept = &recent_names.take_oldest(req.db, req.coll);
    } else if (kept->value != nullptr) {
      return;  // given back first by an update that ran inside this one
    }
    kept->value = std::move(names);
  }

  // Fills plain_set and indexed_names for an update the stored bytes can
  // take directly: {$set: {...}} alone, with no validator, unique key,
  // array filters or new document to return, outside time-series
  // collections, naming up to 64 distinct top-level fields (not `_id`,
  // not digits alone) with plain values, none of which an index reads.
  // Indexes that read more than their key paths (partial, geo, text,
  // wildcard) leave it empty.
  void plan_plain_set() {
    plain_set.clear();
    indexed_names.clear();
    if (req.update == nullptr || req.replacement || req.return_new || req.validator != nullptr ||
        req.has_array_filters || unique || (entry != nullptr && entry->timeseries) ||
        req.update->size() != 1) {
      return;
    }
    const auto& [op, arg] = req.update->at(0);
    if (op != "$set" || !arg.is_document()) return;
    for (const auto& [name, value] : arg.as_document()) {
      // A name of digits alone is also listed as a path of its own in the
      // description.
      const bool plain = !name.empty() && name != "_id" && name.front() != '$' &&
                         name.find('.') == std::string::npos &&
                         name.find_first_not_of("0123456789") != std::string::npos &&
                         plain_set.size() < 64 && plain_scalar(value.type()) &&
                         std::none_of(plain_set.begin(), plain_set.end(),
                                      [&](const SetField& f) { return f.name == name; });
      if (!plain) {
        plain_set.clear();
        return;
      }
      plain_set.push_back({name, &value});
    }
    for (const IndexDesc& d : indexes()) {
      if (d.name == kIdIndexName) continue;
      if (d.partial_filter || d.is_geo()) {
        plain_set.clear();
        return;
      }
      for (const auto& [path, kind] : d.key) {
        const std::string_view top = std::string_view(path).substr(0, path.find('.'));
        const bool read_as_key = !(kind.is_string() && kind.as_string() != "hashed") &&
                                 !top.empty() && top.front() != '$' &&
                                 std::none_of(plain_set.begin(), plain_set.end(),
                                              [&](const SetField& f) { return f.name == top; });
        if (!read_as_key) {
          plain_set.clear();
          return;
        }
        indexed_names.push_back(top);
      }
    }
  }

  // Fills computed_in_place and computed_indexed: as plan_plain_set
  // decides for a $set, less what only an update document tells (which
  // fields it names, and their values).
  void plan_computed_in_place() {
    computed_in_place = false;
    computed_indexed.clear();
    if (req.update != nullptr || req.replacement || req.validator != nullptr ||
        req.has_array_filters || unique || (entry != nullptr && entry->timeseries)) {
      return;
    }
    for (const IndexDesc& d : indexes()) {
      if (d.name == kIdIndexName) continue;
      if (d.partial_filter || d.is_geo()) return;
      for (const auto& [path, kind] : d.key) {
        const std::string_view top = std::string_view(path).substr(0, path.find('.'));
        if ((kind.is_string() && kind.as_string() != "hashed") || top.empty() ||
            top.front() == '$') {
          return;
        }
        computed_indexed.push_back(top);
      }
    }
    computed_in_place = true;
  }

  // What a step computed from a row changed, as the fields of a top-level
  // $set, when that is all it did: both documents hold the same names in
  // the same order, and every value that differs is a plain value in
  // place of a plain value, under a name the in-place write takes (not
  // `_id`, no dot, not `$`-led, not digits alone) and no index reads. The
  // fields view into `new_doc`. Empty otherwise, and when nothing changed.
  std::vector<SetField> computed_set(const BsonDocument& old_doc,
                                     const BsonDocument& new_doc) const {
    std::vector<SetField> out;
    if (!computed_in_place || old_doc.size() != new_doc.size()) return out;
    for (size_t i = 0; i < old_doc.size(); ++i) {
      const auto& [name, before] = old_doc.at(i);
      const auto& [new_name, after] = new_doc.at(i);
      if (name != new_name) return {};
      if (morvalen_core::diff::same_encoding(before, after)) continue;
      const bool plain =
          !name.empty() && name != "_id" && name.front() != '$' &&
          name.find('.') == std::string::npos &&
          name.find_first_not_of("0123456789") != std::string::npos && out.size() < 64 &&
          plain_scalar(before.type()) && plain_scalar(after.type()) &&
          std::find(computed_indexed.begin(), computed_indexed.end(), name) ==
              computed_indexed.end();
      if (!plain) return {};
      out.push_back({new_name, &after});
    }
    return out;
  }

  // The document cursor, opened on first use; the engine's error as it
  // came, for a caller that tells a missing table apart.
  std::expected<morvalen_wt::Cursor*, morvalen_wt::WtError> open_docs() {
    if (!docs) {
      auto c = session.open_cursor(names->doc_table, kRawCursorConfig);
      if (!c) return std::unexpected(std::move(c.error()));
      docs.emplace(std::move(*c));
    }
    return &*docs;
  }

  std::expected<morvalen_wt::Cursor*, StorageError> doc_cursor() {
    auto c = open_docs();
    if (!c) return wt_failure(std::move(c.error()));
    return *c;
  }

  // The collection's key packer, made once and kept with its names: the
  // `_id` lookup and the document cursor's keys share it.
  std::expected<CollKeyPacker*, StorageError> key_packer() {
    std::optional<CollKeyPacker>& keys = names->keys;
    if (!keys) {
      auto made = coll_key_packer(req.db, req.coll);
      if (!made) return std::unexpected(std::move(made.error()));
      keys.emplace(std::move(*made));
    }
    return &*keys;
  }

  // Sets the document cursor's key to `record_id`.
  std::expected<void, StorageError> aim_docs(int64_t record_id) {
    auto packer = key_packer();
    if (!packer) return std::unexpected(std::move(packer.error()));
    docs->set_key_raw((*packer)->ssq(record_id));
    return {};
  }

  // Whether the stored bytes still match the filter.
  std::expected<bool, StorageError> matches(std::string_view bson) const {
    return stored_doc_matches(bson, *req.filter, *req.variables, req.collation);
  }

  bool changed(const BsonDocument& updated, const BsonDocument& old) const {
    return morvalen_core::diff::doc_changed(updated, old) ||
           (req.update != nullptr && morvalen_core::update::arith_wrote_nan(updated, *req.update));
  }

  // Validation fails closed: a validator that cannot be evaluated refuses
  // the document with its error.
  std::expected<bool, StorageError> satisfies_validator(const BsonDocument& doc) const {
    auto ok = morvalen_core::query::matches(doc, *req.validator, BsonDocument{}, nullptr);
    if (!ok) return std::unexpected(query_fault(std::move(ok.error())));
    return *ok;
  }

  // Writes a record's new bytes under its record id and id key.
  std::expected<void, StorageError> rewrite_record(int64_t record_id,
                                                   std::string_view stored_id_key,
                                                   std::string_view bson) {
    frame_doc_value_into(framed, stored_id_key, bson);
    return rewrite_framed(record_id, framed);
  }

  // Writes a record's new bytes, already framed, under its record id.
  // Lent, not copied again: the caller keeps them until the update that
  // reads them is done.
  std::expected<void, StorageError> rewrite_framed(int64_t record_id, std::string_view record) {
    auto cursor = doc_cursor();
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    // A cursor still resting on the record it read writes there as it is.
    if (positioned != record_id) {
      if (auto r = aim_docs(record_id); !r) return std::unexpected(std::move(r.error()));
    }
    positioned.reset();
    (*cursor)->lend_value_u(record);
    if (auto r = (*cursor)->update(); !r) return wt_failure(std::move(r.error()));
    return {};
  }

  // What set_stored_in_place did to one document.
  struct InPlaceOutcome {
    bool changed = false;
    // The bytes written and kept for the entry: the new document, and the
    // pre-image when there is one.
    size_t bytes = 0;
  };

  // Applies plain_set to a matched document straight from its stored
  // bytes, or none when the general path must decide. Writes, logs and
  // answers as the general path would: the stored bytes, the entry and
  // its pre-image are the same.
  std::expected<std::optional<InPlaceOutcome>, StorageError> set_stored_in_place(
      int64_t record_id, std::string_view id_key, std::string_view stored) {
    return set_fields_in_place(record_id, id_key, stored, plain_set, indexed_names);
  }

  // set_stored_in_place for the fields `set`, where no index reads the
  // top-level names `indexed` as documents or arrays.
  std::expected<std::optional<InPlaceOutcome>, StorageError> set_fields_in_place(
      int64_t record_id, std::string_view id_key, std::string_view stored,
      std::span<const SetField> set, std::span<const std::string_view> indexed) {
    auto in_place = set_in_place(stored, id_key, set, indexed);
    if (!in_place) return std::nullopt;
    if (in_place->described.empty()) return InPlaceOutcome{};
    const size_t size = in_place->bson().size();
    if (size > kMaxDocumentBytes) return std::unexpected(StorageError::DocumentTooLarge{size});
    if (auto r = rewrite_framed(record_id, in_place->record); !r) {
      return std::unexpected(std::move(r.error()));
    }
    InPlaceOutcome out{true, size};
    if (oplog) {
      // The description replaces values that exist, so replaying it
      // rebuilds the document: no post-image.
      entries.push_back(oplog_entry_crud_valid(
          "u", ns, uuid, encode_set_in_place_o(in_place->described), in_place->o2));
      pre_images.emplace_back();
      if (images) {
        pre_images.back().emplace(stored);
        out.bytes += stored.size();
      }
    }
    return out;
  }

  // Rewrites one record in place (same record id and id key) with its
  // index entries and unique claims; the new BSON bytes.
  std::expected<std::string, StorageError> write_updated(const BsonDocument& old_doc,
                                                         const BsonDocument& new_doc,
                                                         int64_t record_id,
                                                         std::string_view stored_id_key) {
    if (req.validator != nullptr) {
      auto ok = satisfies_validator(new_doc);
      if (!ok) return std::unexpected(std::move(ok.error()));
      if (!*ok) {
        bool exempt = false;
        if (req.moderate) {
          auto was =
              morvalen_core::query::matches(old_doc, *req.validator, BsonDocument{}, nullptr);
          exempt = was && !*was;
        }
        if (!exempt) return std::unexpected(StorageError::DocumentValidationFailure{});
      }
    }
    if (unique) {
      auto conflict =
          unique_conflict(session, req.db, req.coll, new_doc, indexes(), true, record_id);
      if (!conflict) return std::unexpected(std::move(conflict.error()));
      if (*conflict) return std::unexpected(StorageError::DuplicateKey(std::move(**conflict)));
    }
    auto bson = encode_doc(new_doc);
    if (!bson) return std::unexpected(std::move(bson.error()));
    if (bson->size() > kMaxDocumentBytes) {
      return std::unexpected(StorageError::DocumentTooLarge{bson->size()});
    }
    if (unique) {
      if (auto r = update_unique_claims(session, req.db, req.coll, old_doc, new_doc, indexes(),
                                        record_id);
          !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    auto diff = index_entry_diff(old_doc, new_doc, indexes(), record_id);
    if (!diff) return std::unexpected(std::move(diff.error()));
    if (auto r = insert_index_entries(session, req.db, req.coll, diff->additions); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = rewrite_record(record_id, stored_id_key, *bson); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = remove_index_entries(session, req.db, req.coll, diff->removals); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = maybe_mark_multikey(session, req.db, req.coll, new_doc, indexes()); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return std::move(*bson);
  }

  // Collects the "u" entry of a rewritten document and its pre-image.
  std::expected<void, StorageError> log_update(const BsonDocument& old_doc,
                                               const BsonDocument& new_doc,
                                               const std::string& new_bson,
                                               std::optional<std::string> pre_image) {
    const BsonValue* id = new_doc.get("_id");
    std::expected<std::string, StorageError> o2;
    if (id != nullptr) {
      // Written directly: the new document, `_id` included, has just been
      // encoded with its names checked.
      o2 = encode_id_o2(*id);
    } else {
      o2 = encode_id_doc(BsonValue());
      if (!o2) return std::unexpected(std::move(o2.error()));
    }
    // Every document of the entry is encoded here, so none is checked again.
    if (req.replacement) {
      entries.push_back(oplog_entry_crud_valid("u", ns, uuid, new_bson, *o2));
    } else {
      auto description =
          morvalen_core::diff::compute_update_description_for(old_doc, new_doc, req.update);
      if (!description) return std::unexpected(query_fault(std::move(description.error())));
      // Most updates replace values that exist: then the replay keeps every
      // field in place and needs no document of its own.
      bool replays_exactly = replays_in_place(old_doc, new_doc, *description);
      if (!replays_exactly) {
        if (auto replayed = morvalen_core::diff::apply_update_description(old_doc, *description)) {
          // The usual replay rebuilds the very document; only another one
          // needs its bytes compared.
          if (same_document_exactly(*replayed, new_doc)) {
            replays_exactly = true;
          } else {
            auto bytes = encode_doc(*replayed);
            replays_exactly = bytes && *bytes == new_bson;
          }
        }
      }
      const std::string o = encode_update_o(*description);
      OplogEntry entry = oplog_entry_crud_valid("u", ns, uuid, o, *o2);
      if (!replays_exactly) append_post_image(std::get<std::string>(entry.form), new_bson);
      entries.push_back(std::move(entry));
    }
    pre_images.push_back(std::move(pre_image));
    return {};
  }

  std::expected<void, StorageError> emit() {
    if (!oplog || entries.empty()) return {};
    auto r = store.emit_oplog_entries(session, std::move(entries), std::move(pre_images));
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }

  // Builds the document an upsert inserts from the filter's equalities and
  // the update, and writes it as an insert would.
  std::expected<void, StorageError> upsert(UpdateOutcome& outcome) {
    UpsertSeeds seeds;
    std::set<std::string> seen;
    if (auto twice = collect_upsert_seed(*req.filter, seeds, seen)) {
      return std::unexpected(
          StorageError::QueryError{kSeedTwiceCode, upsert_seed_twice_message(*twice), true});
    }
    std::stable_sort(seeds.begin(), seeds.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    BsonDocument seed;
    for (auto& [path, value] : seeds) {
      // A path blocked by an earlier, shorter seed is left out.
      if (morvalen_core::paths::set_path(seed, path, std::move(value)).refused()) {
        return std::unexpected(StorageError::QueryUnsupported{});
      }
    }
    std::vector<std::string> seed_names;
    for (const auto& field : seed) seed_names.push_back(field.first);

    auto built = apply(seed, true);
    if (!built) return std::unexpected(std::move(built.error()));
    BsonDocument doc = std::move(*built);
    if (!doc.contains("_id")) doc.append("_id", new_object_id());
    if (!req.replacement) doc = order_upserted_doc(doc, seed_names);
    if (req.validator != nullptr) {
      auto ok = satisfies_validator(doc);
      if (!ok) return std::unexpected(std::move(ok.error()));
      if (!*ok) return std::unexpected(StorageError::DocumentValidationFailure{});
    }
    const BsonValue id = *doc.get("_id");
    auto conflict = unique_conflict(session, req.db, req.coll, doc, indexes(), false, 0);
    if (!conflict) return std::unexpected(std::move(conflict.error()));
    if (*conflict) return std::unexpected(StorageError::DuplicateKey(std::move(**conflict)));
    auto key = id_key(id);
    if (!key) return std::unexpected(std::move(key.error()));
    auto timeseries = Storage::is_timeseries(session, req.db, req.coll);
    if (!timeseries) return std::unexpected(std::move(timeseries.error()));
    if (*timeseries) {
      TimeseriesSuffix suffix = store.timeseries_doc_suffix();
      key->append(reinterpret_cast<const char*>(suffix.data()), suffix.size());
    }
    auto bson = encode_doc(doc);
    if (!bson) return std::unexpected(std::move(bson.error()));
    if (bson->size() > kMaxDocumentBytes) {
      return std::unexpected(StorageError::DocumentTooLarge{bson->size()});
    }
    auto record_id = write_nat_entry(store.oplog_state(), session, req.db, req.coll, *key);
    if (!record_id) return std::unexpected(std::move(record_id.error()));
    auto cursor = doc_cursor();
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    positioned.reset();
    if (auto r = aim_docs(*record_id); !r) return std::unexpected(std::move(r.error()));
    (*cursor)->set_value_u(frame_doc_value(*key, *bson));
    if (auto r = (*cursor)->insert(); !r) return wt_failure(std::move(r.error()));
    if (auto r = write_index_entries(session, req.db, req.coll, doc, indexes(), *record_id); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = maybe_mark_multikey(session, req.db, req.coll, doc, indexes()); !r) {
      return std::unexpected(std::move(r.error()));
    }
    outcome.upserted_id = id;
    if (req.return_new) {
      auto stored = decode_doc(*bson);
      if (!stored) return std::unexpected(std::move(stored.error()));
      outcome.new_document = std::move(*stored);
    }
    if (oplog) {
      auto o2 = encode_id_doc(id);
      if (!o2) return std::unexpected(std::move(o2.error()));
      auto entry = oplog_entry_crud("i", ns, uuid, *bson, *o2);
      if (!entry) return std::unexpected(std::move(entry.error()));
      entries.push_back(std::move(*entry));
      pre_images.emplace_back();
    }
    return {};
  }
};

// The one id key of a filter on `_id` alone that names a single value, as
// the natural-order lookup takes it, outside time-series collections.
std::optional<std::string> point_id_key(const TxnState& txn) {
  const BsonDocument& filter = *txn.req.filter;
  if (filter.size() != 1 || filter.begin()->first != "_id") return std::nullopt;
  if (txn.entry != nullptr && txn.entry->timeseries) return std::nullopt;
  auto keys = id_point_lookup_keys(filter.begin()->second);
  if (!keys || !*keys || (*keys)->size() != 1) return std::nullopt;
  return std::move((**keys)[0]);
}

// The document under `record_id` when it holds `id_key`, read through the
// transaction's document cursor, which then rests on it; none when it is
// gone or holds another key (or the table is missing), for the
// natural-order search to answer.
std::expected<std::optional<CandidateDoc>, StorageError> found_candidate(TxnState& txn,
                                                                         int64_t record_id,
                                                                         std::string_view id_key) {
  if (!txn.key_packer()) return std::nullopt;
  const bool fresh = !txn.docs;
  auto opened = txn.open_docs();
  if (!opened) {
    if (opened.error().code == morvalen_wt::kNoEntry) return std::nullopt;
    return wt_failure(std::move(opened.error()));
  }
  morvalen_wt::Cursor& cursor = **opened;
  txn.positioned.reset();
  if (!fresh) {
    if (auto r = cursor.reset(); !r) return wt_failure(std::move(r.error()));
  }
  if (auto r = txn.aim_docs(record_id); !r) return std::unexpected(std::move(r.error()));
  if (auto r = cursor.search(); !r) {
    if (r.error().code == morvalen_wt::kNotFound) return std::nullopt;
    return wt_failure(std::move(r.error()));
  }
  auto value = cursor.view_value_u();
  if (!value) return wt_failure(std::move(value.error()));
  auto parts = unframe_doc_value(*value);
  if (!parts || parts->id_key != id_key) return std::nullopt;
  txn.positioned = record_id;
  return CandidateDoc{record_id, std::string(parts->id_key), std::string(parts->bson)};
}

// The documents the single-transaction path visits, as candidate_docs
// lists them, read through the transaction's own document cursor when an
// index names them: the cursor the rewrite uses then needs no second open,
// and a lone candidate is rewritten where the cursor rests.
std::expected<std::vector<CandidateDoc>, StorageError> txn_candidates(TxnState& txn) {
  const UpdateRequest& req = txn.req;
  if (req.collation != nullptr || req.filter->empty()) {
    return candidate_docs(txn.session, req.db, req.coll, *req.filter, req.collation != nullptr);
  }
  // A point update of an id this thread's updates found before reads its
  // record straight away; another searches the natural order for its one
  // key, as the index lookup would.
  const std::optional<std::string> point = point_id_key(txn);
  Lookup ids;
  if (point) {
    if (const std::optional<int64_t> known = txn.names->found.find(*point)) {
      auto hit = found_candidate(txn, *known, *point);
      if (!hit) return std::unexpected(std::move(hit.error()));
      if (*hit) {
        std::vector<CandidateDoc> out;
        out.push_back(std::move(**hit));
        return out;
      }
    }
    auto packer = txn.key_packer();
    if (!packer) return std::unexpected(std::move(packer.error()));
    auto id = read_nat_entry(txn.session, **packer, *point);
    if (!id) return std::unexpected(std::move(id.error()));
    ids = RecordIds{};
    if (*id) (*ids)->push_back(**id);
  } else {
    // The catalog entry read by prepare() answers the time-series
    // question. A name the packer refuses is refused by the lookup itself.
    ids = try_index_id_keys(txn.session, req.db, req.coll, *req.filter,
                            txn.entry != nullptr && txn.entry->timeseries,
                            txn.key_packer().value_or(nullptr));
  }
  if (!ids) return std::unexpected(std::move(ids.error()));
  // No index applies: every document, as candidate_docs lists them when it
  // may not plan (told so, it does not plan a second time).
  if (!*ids) return candidate_docs(txn.session, req.db, req.coll, *req.filter, true);
  std::vector<CandidateDoc> out;
  // A cursor opened here holds no position to let go of.
  bool fresh = !txn.docs;
  auto opened = txn.open_docs();
  if (!opened) {
    if (opened.error().code == morvalen_wt::kNoEntry) return out;
    return wt_failure(std::move(opened.error()));
  }
  morvalen_wt::Cursor& cursor = **opened;
  // A lookup of one id, the common case, needs no set to skip repeats.
  std::unordered_set<int64_t> seen;
  for (int64_t id : **ids) {
    if ((*ids)->size() > 1 && !seen.insert(id).second) continue;
    txn.positioned.reset();
    if (!fresh) {
      if (auto r = cursor.reset(); !r) return wt_failure(std::move(r.error()));
    }
    fresh = false;
    if (auto r = txn.aim_docs(id); !r) return std::unexpected(std::move(r.error()));
    if (auto r = cursor.search(); !r) {
      if (r.error().code == morvalen_wt::kNotFound) continue;
      return wt_failure(std::move(r.error()));
    }
    auto value = cursor.view_value_u();
    if (!value) return wt_failure(std::move(value.error()));
    auto parts = unframe_doc_value(*value);
    if (!parts) return std::unexpected(std::move(parts.error()));
    out.push_back({id, std::string(parts->id_key), std::string(parts->bson)});
    txn.positioned = id;
    if (point && parts->id_key == *point) txn.names->found.remember(*point, id);
  }
  return out;
}

struct ChunkResult {
  size_t consumed = 0;
  uint64_t matched = 0;
  uint64_t modified = 0;
};

// One chunk of the chunked path, from `pos` in the match list, inside its
// engine transaction.
std::expected<ChunkResult, StorageError> update_chunk_step(
    Storage& store, morvalen_wt::Session& session, const UpdateRequest& req, const ApplyStep& apply,
    const std::vector<int64_t>& ids, size_t pos) {
  TxnState txn{store, req, apply, session};
  if (auto r = txn.prepare(); !r) return std::unexpected(std::move(r.error()));
  auto cursor = txn.doc_cursor();
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  morvalen_wt::Cursor& docs = **cursor;

  ChunkResult out;
  uint64_t bytes = 0;
  // Counts a document written in its stored bytes; false when it was not.
  auto counted_in_place = [&](const std::optional<TxnState::InPlaceOutcome>& done) {
    if (!done) return false;
    ++out.matched;
    if (done->changed) {
      bytes += done->bytes;
      ++out.modified;
    }
    return true;
  };
  for (size_t i = pos; i < ids.size(); ++i) {
    if (out.modified >= Storage::kUpdateChunkDocs || bytes >= Storage::kUpdateChunkBytes) break;
    ++out.consumed;
    if (auto r = txn.aim_docs(ids[i]); !r) return std::unexpected(std::move(r.error()));
    if (auto r = docs.search(); !r) {
      if (r.error().code == morvalen_wt::kNotFound) continue;  // deleted since the scan
      return wt_failure(std::move(r.error()));
    }
    auto value = docs.get_value_u();
    if (!value) return wt_failure(std::move(value.error()));
    auto parts = unframe_doc_value(*value);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto hit = txn.matches(parts->bson);
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (!*hit) continue;
    if (!txn.plain_set.empty()) {
      auto in_place = txn.set_stored_in_place(ids[i], parts->id_key, parts->bson);
      if (!in_place) return std::unexpected(std::move(in_place.error()));
      if (counted_in_place(*in_place)) continue;
    }
    auto old_doc = decode_doc(parts->bson);
    if (!old_doc) return std::unexpected(std::move(old_doc.error()));
    auto new_doc = apply(*old_doc, false);
    if (!new_doc) return std::unexpected(std::move(new_doc.error()));
    if (const auto set = txn.computed_set(*old_doc, *new_doc); !set.empty()) {
      auto in_place =
          txn.set_fields_in_place(ids[i], parts->id_key, parts->bson, set, txn.computed_indexed);
      if (!in_place) return std::unexpected(std::move(in_place.error()));
      if (counted_in_place(*in_place)) continue;
    }
    ++out.matched;
    if (!txn.changed(*new_doc, *old_doc)) continue;
    std::string id_key(parts->id_key);
    std::optional<std::string> pre_image;
    if (txn.oplog && txn.images) pre_image.emplace(parts->bson);
    auto written = txn.write_updated(*old_doc, *new_doc, ids[i], id_key);
    if (!written) return std::unexpected(std::move(written.error()));
    bytes += written->size();
    if (txn.oplog) {
      if (pre_image) bytes += pre_image->size();
      if (auto r = txn.log_update(*old_doc, *new_doc, *written, std::move(pre_image)); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    ++out.modified;
  }
  if (auto r = txn.emit(); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// The whole single-transaction path inside its engine transaction.
std::expected<UpdateOutcome, StorageError> update_single_txn_step(Storage& store,
                                                                  morvalen_wt::Session& session,
                                                                  const UpdateRequest& req,
                                                                  const ApplyStep& apply) {
  // A collection with a catalog entry is registered: the entry, read once,
  // answers what ensure_collection would look up again.
  auto known = catalog_entry(session, req.db, req.coll);
  if (!known) return std::unexpected(std::move(known.error()));
  if (*known == nullptr) {
    if (auto r = ensure_collection(session, req.db, req.coll, store.data_nonlogged()); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  TxnState txn{store, req, apply, session};
  if (auto r = txn.prepare(std::move(*known)); !r) return std::unexpected(std::move(r.error()));
  auto candidates = txn_candidates(txn);
  if (!candidates) return std::unexpected(std::move(candidates.error()));

  UpdateOutcome outcome;
  // Counts a document written in its stored bytes; false when it was not.
  auto counted_in_place = [&](const std::optional<TxnState::InPlaceOutcome>& done) {
    if (!done) return false;
    ++outcome.matched;
    if (done->changed) ++outcome.modified;
    return true;
  };
  for (CandidateDoc& cand : *candidates) {
    auto hit = txn.matches(cand.doc);
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (!*hit) continue;
    if (!txn.plain_set.empty()) {
      auto in_place = txn.set_stored_in_place(cand.record_id, cand.id_key, cand.doc);
      if (!in_place) return std::unexpected(std::move(in_place.error()));
      if (counted_in_place(*in_place)) {
        if (!req.multi) break;
        continue;
      }
    }
    auto old_doc = decode_doc(cand.doc);
    if (!old_doc) return std::unexpected(std::move(old_doc.error()));
    auto new_doc = apply(*old_doc, false);
    if (!new_doc) return std::unexpected(std::move(new_doc.error()));
    if (!req.multi && req.return_new) outcome.new_document = *new_doc;
    if (const auto set = txn.computed_set(*old_doc, *new_doc); !set.empty()) {
      auto in_place = txn.set_fields_in_place(cand.record_id, cand.id_key, cand.doc, set,
                                              txn.computed_indexed);
      if (!in_place) return std::unexpected(std::move(in_place.error()));
      if (counted_in_place(*in_place)) {
        if (!req.multi) break;
        continue;
      }
    }
    if (txn.changed(*new_doc, *old_doc)) {
      auto written = txn.write_updated(*old_doc, *new_doc, cand.record_id, cand.id_key);
      if (!written) return std::unexpected(std::move(written.error()));
      if (txn.oplog) {
        std::optional<std::string> pre_image;
        if (txn.images) pre_image = std::move(cand.doc);
        if (auto r = txn.log_update(*old_doc, *new_doc, *written, std::move(pre_image)); !r) {
          return std::unexpected(std::move(r.error()));
        }
      }
      ++outcome.modified;
    }
    ++outcome.matched;
    if (!req.multi) break;
  }
  if (outcome.matched == 0 && req.upsert) {
    if (auto r = txn.upsert(outcome); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = txn.emit(); !r) return std::unexpected(std::move(r.error()));
  return outcome;
}

}  // namespace

std::expected<UpdateOutcome, StorageError> Storage::update_matching_core(
    const UpdateRequest& request, const ApplyStep& apply) {
  if (!request.multi || ACTIVE_TXN_SESSION != nullptr) {
    return update_matching_single_txn(request, apply);
  }
  return update_matching_chunked(request, apply);
}

std::expected<UpdateOutcome, StorageError> Storage::update_matching_single_txn(
    const UpdateRequest& request, const ApplyStep& apply) {
  return retry_locked_write_conflicts("update_matching_core", request.db, request.coll,
                                      [&](morvalen_wt::Session& s) {
                                        return update_single_txn_step(*this, s, request, apply);
                                      });
}

std::expected<UpdateOutcome, StorageError> Storage::update_matching_chunked(
    const UpdateRequest& request, const ApplyStep& apply) {
  uint64_t matched = 0;
  uint64_t modified = 0;
  {
    auto lock = coll_lock(request.db, request.coll);
    std::lock_guard held(*lock);

    // One scan, outside any write transaction, fixes the documents to visit.
    std::vector<int64_t> ids;
    {
      auto op = op_session();
      if (!op) return std::unexpected(std::move(op.error()));
      morvalen_wt::Session& s = op->get();
      // A collection not known yet is created in a statement of its own: a
      // write that commits by itself would be retried inside the engine,
      // out of sight, for as long as a transaction holds a conflicting
      // creation of this collection.
      if (!known_registered(s, request.db, request.coll)) {
        if (auto r = retry_write_conflicts("update_matching_chunked",
                                           [&](morvalen_wt::Session& created) {
                                             return ensure_collection(created, request.db,
                                                                      request.coll,
                                                                      data_nonlogged());
                                           });
            !r) {
          return std::unexpected(std::move(r.error()));
        }
      }
      auto candidates = candidate_docs(s, request.db, request.coll, *request.filter,
                                       request.collation != nullptr);
      if (!candidates) return std::unexpected(std::move(candidates.error()));
      for (const CandidateDoc& cand : *candidates) {
        auto hit = stored_doc_matches(cand.doc, *request.filter, *request.variables,
                                      request.collation);
        if (!hit) return std::unexpected(std::move(hit.error()));
        if (*hit) ids.push_back(cand.record_id);
      }
    }

    size_t pos = 0;
    while (pos < ids.size()) {
      auto chunk = retry_write_conflicts("update_matching_chunk", [&](morvalen_wt::Session& s) {
        return update_chunk_step(*this, s, request, apply, ids, pos);
      });
      if (!chunk) return std::unexpected(std::move(chunk.error()));
      pos += chunk->consumed;
      matched += chunk->matched;
      modified += chunk->modified;
    }
  }
  if (matched == 0) {
    // Nothing matched (or nothing still matched): the upsert, if asked for,
    // runs in one transaction.
    UpdateRequest single = request;
    single.return_new = false;
    return update_matching_single_txn(single, apply);
  }
  UpdateOutcome out;
  out.matched = matched;
  out.modified = modified;
  return out;
}

}  // namespace morvalen_storage
