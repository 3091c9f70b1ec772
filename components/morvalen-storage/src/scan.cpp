#include "morvalen_storage/scan.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "morvalen_storage/packed_keys.h"
#include "morvalen_storage/records.h"
#include "morvalen_wt/packed_keys.h"

namespace morvalen_storage {

namespace {

constexpr std::string_view kBadRecordKeyText = "malformed record key";

// A walk over the records of one collection through a raw cursor, which
// hands over each key and value as packed instead of unpacking its columns
// by format (most of a plain walk's cost in the engine).
class RecordWalk {
 public:
  struct Record {
    int64_t record_id;
    std::string_view value;
  };

  static std::expected<RecordWalk, StorageError> open(morvalen_wt::Session& session,
                                                      std::string_view db, std::string_view coll) {
    RecordWalk walk;
    auto cursor = session.open_cursor(doc_table_for(db, coll), kRawCursorConfig);
    if (!cursor) {
      if (cursor.error().code != morvalen_wt::kNoEntry)
        return wt_failure(std::move(cursor.error()));
      return walk;
    }
    // Names with a NUL cannot be keys; refused as a typed key would be.
    auto keys = CollKeyPacker::make(db, coll);
    if (!keys) return wt_failure(morvalen_wt::WtError::interior_nul());
    walk.cursor_ = std::move(*cursor);
    walk.keys_ = std::move(*keys);
    return walk;
  }

  // Rests on the first record at or after `record_id`; false when the
  // collection has none from there on (or no table).
  std::expected<bool, StorageError> seek(int64_t record_id) {
    if (!cursor_.is_open()) return false;
    cursor_.set_key_raw(key_at(record_id));
    auto found = cursor_.seek_at_or_after();
    if (!found) return wt_failure(std::move(found.error()));
    return *found;
  }

  // Rests on the last record at or before the collection's end (which may
  // be another collection's); false when the table has none.
  std::expected<bool, StorageError> seek_last() {
    if (!cursor_.is_open()) return false;
    cursor_.set_key_raw(key_at(std::numeric_limits<int64_t>::max()));
    auto near = cursor_.search_near();
    if (!near) {
      if (near.error().code == morvalen_wt::kNotFound) return false;
      return wt_failure(std::move(near.error()));
    }
    if (*near > 0) {
      auto prev = cursor_.prev();
      if (!prev) return wt_failure(std::move(prev.error()));
      if (!*prev) return false;
    }
    return true;
  }

  // The record under the cursor; none once past the collection.
  std::expected<std::optional<Record>, StorageError> current() const {
    auto key = cursor_.view_key_raw();
    if (!key) return wt_failure(std::move(key.error()));
    const std::string_view prefix = keys_.prefix();
    if (!key->starts_with(prefix)) return std::nullopt;
    auto id = morvalen_wt::unpack_int(key->substr(prefix.size()));
    if (!id || id->size != key->size() - prefix.size()) {
      return std::unexpected(StorageError::internal(std::string(kBadRecordKeyText)));
    }
    auto value = cursor_.view_value_raw();
    if (!value) return wt_failure(std::move(value.error()));
    return Record{id->value, *value};
  }

  // The value of the record under the cursor while it lies before
  // `end` (a packed key from key_at; the end of the collection without
  // one); none past it. Packed keys sort as their record ids do, so no id
  // is unpacked.
  std::expected<std::optional<std::string_view>, StorageError> value_before(
      const std::optional<std::string>& end) const {
    auto key = cursor_.view_key_raw();
    if (!key) return wt_failure(std::move(key.error()));
    if (!key->starts_with(keys_.prefix()) || (end && *key >= *end)) return std::nullopt;
    auto value = cursor_.view_value_raw();
    if (!value) return wt_failure(std::move(value.error()));
    return *value;
  }

  // The packed key of `record_id` in this collection.
  std::string key_at(int64_t record_id) { return std::string(keys_.ssq(record_id)); }

  std::expected<bool, StorageError> next() {
    auto more = cursor_.next();
    if (!more) return wt_failure(std::move(more.error()));
    return *more;
  }

 private:
  RecordWalk() = default;

  morvalen_wt::Cursor cursor_;
  CollKeyPacker keys_;
};

// Counts the records in [from, until) (to the end without `until`) whose
// document `accept` takes.
std::expected<uint64_t, StorageError> count_part(morvalen_wt::Session& session, std::string_view db,
                                                 std::string_view coll, const DocPredicate& accept,
                                                 int64_t from, std::optional<int64_t> until) {
  auto walk = RecordWalk::open(session, db, coll);
  if (!walk) return std::unexpected(std::move(walk.error()));
  auto found = walk->seek(from);
  if (!found) return std::unexpected(std::move(found.error()));
  std::optional<std::string> end;
  if (until) end = walk->key_at(*until);
  uint64_t n = 0;
  for (bool more = *found; more;) {
    auto value = walk->value_before(end);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) break;
    auto parts = unframe_doc_value(**value);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto hit = accept(parts->bson);
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (*hit) ++n;
    auto next = walk->next();
    if (!next) return std::unexpected(std::move(next.error()));
    more = *next;
  }
  return n;
}

// The first and last record ids of the collection; none when it is empty.
std::expected<std::optional<std::pair<int64_t, int64_t>>, StorageError> record_id_bounds(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll) {
  auto walk = RecordWalk::open(session, db, coll);
  if (!walk) return std::unexpected(std::move(walk.error()));
  auto found = walk->seek(std::numeric_limits<int64_t>::min());
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  auto first = walk->current();
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return std::nullopt;
  const int64_t low = (*first)->record_id;
  auto last = walk->seek_last();
  if (!last) return std::unexpected(std::move(last.error()));
  if (!*last) return std::nullopt;
  auto top = walk->current();
  if (!top) return std::unexpected(std::move(top.error()));
  if (!*top) return std::nullopt;
  return std::pair{low, std::max(low, (*top)->record_id)};
}

// Where the parts of a split walk over record ids [first, last] start: one
// part per `part_ids` ids, at most kMaxParts (and no more than the
// machine's threads), at least one.
constexpr size_t kMaxParts = 4;

std::vector<int64_t> split_points(int64_t first, int64_t last, int64_t part_ids) {
  const int64_t span_limit = std::max<int64_t>(part_ids, 1);
  // Spans beyond the int64 range cannot happen with ids counting up from 1;
  // such a collection is walked in one part.
  if (first < 0 || last < first) return {first};
  const uint64_t span = static_cast<uint64_t>(last - first) + 1;
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const size_t parts = std::min<uint64_t>(
      {kMaxParts, std::max<uint64_t>(1, span / static_cast<uint64_t>(span_limit)), hw});
  std::vector<int64_t> cuts;
  cuts.reserve(parts);
  for (size_t i = 0; i < parts; ++i) {
    cuts.push_back(first + static_cast<int64_t>(span / parts * i));
  }
  return cuts;
}

// scan_docs on a fresh session of `conn`, with no transaction.
std::expected<std::vector<ScannedDoc>, StorageError> scan_fresh(morvalen_wt::Connection& conn,
                                                                std::string_view db,
                                                                std::string_view coll) {
  auto session = conn.open_session();
  if (!session) return wt_failure(std::move(session.error()));
  return scan_docs(*session, db, coll);
}

}  // namespace

std::expected<std::vector<ScannedDoc>, StorageError> scan_docs(morvalen_wt::Session& session,
                                                               std::string_view db,
                                                               std::string_view coll) {
  std::vector<ScannedDoc> out;
  auto visited = visit_records(session, db, coll,
                               [&](int64_t record_id, std::string_view id_key,
                                   std::string_view doc) -> std::expected<bool, StorageError> {
                                 out.push_back({record_id, std::string(id_key), std::string(doc)});
                                 return true;
                               });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return out;
}

std::expected<void, StorageError> visit_records(morvalen_wt::Session& session, std::string_view db,
                                                std::string_view coll, const RecordVisitor& visit) {
  auto walk = RecordWalk::open(session, db, coll);
  if (!walk) return std::unexpected(std::move(walk.error()));
  auto found = walk->seek(std::numeric_limits<int64_t>::min());
  if (!found) return std::unexpected(std::move(found.error()));
  // The engine's bytes are read in place: each stays valid until next().
  for (bool more = *found; more;) {
    auto record = walk->current();
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) return {};
    auto parts = unframe_doc_value((*record)->value);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto go_on = visit((*record)->record_id, parts->id_key, parts->bson);
    if (!go_on) return std::unexpected(std::move(go_on.error()));
    if (!*go_on) return {};
    auto next = walk->next();
    if (!next) return std::unexpected(std::move(next.error()));
    more = *next;
  }
  return {};
}

std::expected<uint64_t, StorageError> count_records(morvalen_wt::Session& session,
                                                    std::string_view db, std::string_view coll) {
  auto walk = RecordWalk::open(session, db, coll);
  if (!walk) return std::unexpected(std::move(walk.error()));
  auto found = walk->seek(std::numeric_limits<int64_t>::min());
  if (!found) return std::unexpected(std::move(found.error()));
  uint64_t n = 0;
  for (bool more = *found; more; ++n) {
    auto in = walk->value_before(std::nullopt);
    if (!in) return std::unexpected(std::move(in.error()));
    if (!*in) break;
    auto next = walk->next();
    if (!next) return std::unexpected(std::move(next.error()));
    more = *next;
  }
  return n;
}

std::expected<uint64_t, StorageError> count_records_where(morvalen_wt::Session& session,
                                                          std::string_view db,
                                                          std::string_view coll,
                                                          const DocPredicate& accept,
                                                          bool may_split, int64_t part_ids) {
  if (!may_split || session.in_transaction()) {
    return count_part(session, db, coll, accept, std::numeric_limits<int64_t>::min(), std::nullopt);
  }
  auto bounds = record_id_bounds(session, db, coll);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  if (!*bounds) return 0;
  const auto [first, last] = **bounds;
  const std::vector<int64_t> cuts = split_points(first, last, part_ids);
  if (cuts.size() <= 1) {
    return count_part(session, db, coll, accept, std::numeric_limits<int64_t>::min(), std::nullopt);
  }
  // Part i covers [cuts[i], cuts[i + 1]); the first part starts at the
  // beginning and the last runs to the end, so records added outside
  // [first, last] while the parts run are seen as a single walk sees them.
  const size_t parts = cuts.size();
  std::vector<std::optional<std::expected<uint64_t, StorageError>>> results(parts);
  auto part_range = [&](size_t i) {
    const int64_t from = i == 0 ? std::numeric_limits<int64_t>::min() : cuts[i];
    const std::optional<int64_t> until =
        i + 1 < parts ? std::optional<int64_t>(cuts[i + 1]) : std::nullopt;
    return std::pair{from, until};
  };
  std::vector<std::thread> workers;
  workers.reserve(parts - 1);
  std::vector<bool> handed_off(parts, false);
  for (size_t i = 1; i < parts; ++i) {
    auto sibling = session.open_sibling();
    // Without a session of its own the part is walked here after the others.
    if (!sibling) continue;
    try {
      workers.emplace_back([&, i, s = std::make_shared<morvalen_wt::Session>(std::move(*sibling))] {
        const auto [from, until] = part_range(i);
        results[i] = count_part(*s, db, coll, accept, from, until);
      });
      handed_off[i] = true;
    } catch (const std::system_error&) {
      // No thread to spare: this part too is walked here.
    }
  }
  for (size_t i = 0; i < parts; ++i) {
    if (handed_off[i]) continue;
    const auto [from, until] = part_range(i);
    results[i] = count_part(session, db, coll, accept, from, until);
  }
  for (std::thread& t : workers) t.join();
  // The error a single walk would meet first: the first part's that has one.
  uint64_t n = 0;
  for (auto& r : results) {
    if (!*r) return std::unexpected(std::move(r->error()));
    n += **r;
  }
  return n;
}

namespace {

// The collection's lowest and highest record ids, read on a fresh session
// by two seeks rather than a walk over every record.
std::expected<std::optional<std::pair<int64_t, int64_t>>, StorageError> fresh_record_id_bounds(
    morvalen_wt::Connection& conn, std::string_view db, std::string_view coll) {
  auto session = conn.open_session();
  if (!session) return wt_failure(std::move(session.error()));
  return record_id_bounds(*session, db, coll);
}

}  // namespace

std::expected<std::optional<int64_t>, StorageError> collection_min_recordid(
    morvalen_wt::Connection& conn, std::string_view db, std::string_view coll) {
  auto bounds = fresh_record_id_bounds(conn, db, coll);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  if (!*bounds) return std::nullopt;
  return (*bounds)->first;
}

std::expected<std::optional<int64_t>, StorageError> collection_max_recordid(
    morvalen_wt::Connection& conn, std::string_view db, std::string_view coll) {
  auto bounds = fresh_record_id_bounds(conn, db, coll);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  if (!*bounds) return std::nullopt;
  return (*bounds)->second;
}

std::expected<std::vector<std::pair<int64_t, std::string>>, StorageError> scan_docs_after_recordid(
    morvalen_wt::Connection& conn, std::string_view db, std::string_view coll,
    std::optional<int64_t> after) {
  auto docs = scan_fresh(conn, db, coll);
  if (!docs) return std::unexpected(std::move(docs.error()));
  std::vector<std::pair<int64_t, std::string>> out;
  for (auto& d : *docs) {
    if (!after || d.record_id > *after) out.emplace_back(d.record_id, std::move(d.doc));
  }
  return out;
}

std::expected<std::optional<std::string>, StorageError> collection_min_id_key(
    morvalen_wt::Connection& conn, std::string_view db, std::string_view coll) {
  auto docs = scan_fresh(conn, db, coll);
  if (!docs) return std::unexpected(std::move(docs.error()));
  const ScannedDoc* min = nullptr;
  // std::string compares as unsigned bytes, a proper prefix first.
  for (const auto& d : *docs) {
    if (min == nullptr || d.id_key < min->id_key) min = &d;
  }
  if (min == nullptr) return std::nullopt;
  return min->id_key;
}

std::expected<std::vector<std::pair<std::string, std::string>>, StorageError>
scan_docs_after_id_key(morvalen_wt::Connection& conn, std::string_view db, std::string_view coll,
                       std::optional<std::string_view> after) {
  auto docs = scan_fresh(conn, db, coll);
  if (!docs) return std::unexpected(std::move(docs.error()));
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& d : *docs) {
    if (!after || std::string_view(d.id_key) > *after) {
      out.emplace_back(std::move(d.id_key), std::move(d.doc));
    }
  }
  return out;
}

}  // namespace morvalen_storage
