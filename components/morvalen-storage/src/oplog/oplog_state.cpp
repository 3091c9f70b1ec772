/*
 * Carries the oplog's numbering across restarts. Loading reads one record from the metadata table
 * and checks its sequence numbers against what the tables hold, or rebuilds the state from the
 * tables when there is no usable record. The result is installed in the shared OplogState under
 * its mutex, and write_oplog_state later saves the counters from there. The entry count is not
 * saved but counted again at each load.
 */
#include "morvalen_storage/oplog_state.h"

#include <algorithm>
#include <optional>

#include "morvalen_core/bson.h"
#include "morvalen_storage/oplog.h"
#include "morvalen_storage/tables.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// An Int64 or Int32 field of the record.
std::optional<int64_t> int_field(const BsonDocument& doc, std::string_view name) {
  const BsonValue* v = doc.get(name);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_int32()) return v->as_int32();
  return std::nullopt;
}

// The decoded "state" record; none when it is missing, empty or corrupt.
std::optional<BsonDocument> read_state_record(morvalen_wt::Cursor& meta) {
  meta.set_key_s(kOplogStateKey);
  if (!meta.search()) return std::nullopt;
  auto value = meta.get_value_u();
  if (!value || value->empty()) return std::nullopt;
  auto doc = morvalen_core::decode_document(*value);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

// On a newly opened cursor, prev() lands on the last entry, so each table costs one step. Tables
// that are empty or do not open are passed over, and 0 means no entry was found.
int64_t scan_max_oplog_seq(morvalen_wt::Session& session) {
  int64_t max = 0;
  for (const auto& table : oplog_all_tables()) {
    auto cursor = session.open_cursor(table);
    if (!cursor) continue;
    auto last = cursor->prev();
    if (!last || !*last) continue;
    if (auto key = cursor->get_key_q()) max = std::max(max, *key);
  }
  return max;
}

// Steps over every entry, so its cost grows with the oplog. A failed step ends that table's count
// just as its end does.
int64_t count_oplog_entries(morvalen_wt::Session& session) {
  int64_t count = 0;
  for (const auto& table : oplog_all_tables()) {
    auto cursor = session.open_cursor(table);
    if (!cursor) continue;
    while (true) {
      auto more = cursor->next();
      if (!more || !*more) break;
      ++count;
    }
  }
  return count;
}

std::expected<OplogMeta, StorageError> load_oplog_meta(morvalen_wt::Session& session) {
  auto meta_cursor = session.open_cursor(kOplogMetaTable);
  if (!meta_cursor) return std::unexpected(StorageError::from_wt(std::move(meta_cursor.error())));

  OplogMeta meta;
  if (auto record = read_state_record(*meta_cursor)) {
    int64_t max_seq = scan_max_oplog_seq(session);
    // The larger value wins. A saved 50 with entries up to 57 gives 58; a saved 50 with entries up
    // to 40 stays 50, so that numbers already handed out are not used again.
    meta.next_seq = std::max(int_field(*record, "next_seq").value_or(1), max_seq + 1);
    meta.last_ts_secs = int_field(*record, "last_ts_secs").value_or(0);
    meta.last_ts_ord = int_field(*record, "last_ts_ord").value_or(0);
    meta.next_nat_seq =
        std::max(int_field(*record, "next_nat_seq").value_or(1), scan_max_nat_seq(session) + 1);
    meta.entry_count = count_oplog_entries(session);
    return meta;
  }

  // No usable record (a crash before the first close, or damage): rebuild.
  int64_t last = scan_max_oplog_seq(session);
  // With no entries there is no time to recover, and the time fields keep their initial values.
  if (last > 0) {
    for (const auto& table : oplog_all_tables()) {
      auto cursor = session.open_cursor(table);
      if (!cursor) continue;
      cursor->set_key_q(last);
      // It is not known which table holds the newest entry, so each is tried until one has it.
      if (!cursor->search()) continue;
      auto value = cursor->get_value_u();
      if (!value) return std::unexpected(StorageError::from_wt(std::move(value.error())));
      if (auto ts = peek_entry_ts(*value)) {
        meta.last_ts_secs = ts->seconds;
        meta.last_ts_ord = ts->increment;
      }
      break;
    }
  }
  meta.next_seq = last + 1;
  meta.next_nat_seq = scan_max_nat_seq(session) + 1;
  meta.entry_count = count_oplog_entries(session);
  return meta;
}

void init_oplog_state(OplogState& state, const OplogMeta& meta, int64_t now_secs) {
  std::lock_guard lock(state.mu);
  state.next_seq = meta.next_seq;
  state.last_ts_secs = meta.last_ts_secs;
  state.last_ts_ord = meta.last_ts_ord;
  // Starts the clock a second past the later of the stored time and the present, so new stamps
  // sort after old ones even if the system clock went back. A stored 1000 gives 1001 when it is
  // now 990, and 1201 when it is now 1200.
  if (meta.last_ts_secs > 0) {
    state.last_ts_secs = std::max(meta.last_ts_secs, now_secs) + 1;
    state.last_ts_ord = 0;
  }
  state.next_nat_seq = meta.next_nat_seq;
  state.entry_count = meta.entry_count;
  state.sync_prune_count = 0;
  state.async_prune_count = 0;
  // Entries found at load are in the tables already, so the tail starts at the last number used:
  // 57 when next_seq is 58.
  state.drained_tail = meta.next_seq - 1;
  state.drained_ranges.clear();
  state.drained_groups.clear();
  state.in_flight.clear();
  state.lost_ranges.clear();
}

std::expected<void, StorageError> write_oplog_state(morvalen_wt::Session& session,
                                                    OplogState& state) {
  BsonDocument record;
  {
    // The lock makes the four values a consistent set, and is released before the table is
    // touched.
    std::lock_guard lock(state.mu);
    // These names must match the ones load_oplog_meta looks up; a field it does not find falls
    // back to a default.
    record.append("next_seq", state.next_seq);
    record.append("last_ts_secs", state.last_ts_secs);
    record.append("last_ts_ord", state.last_ts_ord);
    record.append("next_nat_seq", state.next_nat_seq);
  }
  auto cursor = session.open_cursor(kOplogMetaTable);
  if (!cursor) return std::unexpected(StorageError::from_wt(std::move(cursor.error())));
  cursor->set_key_s(kOplogStateKey);
  cursor->set_value_u(morvalen_core::encode_document(record));
  if (auto r = cursor->insert(); !r)
    return std::unexpected(StorageError::from_wt(std::move(r.error())));
  return {};
}

}  // namespace morvalen_storage
