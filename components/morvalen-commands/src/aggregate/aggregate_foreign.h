// An in-memory copy of foreign documents, hashed by the group key of the
// values at one path, so that a join probes the documents that can match a
// value instead of comparing it with every one of them. The group key is
// coarser than the joins' equality (1, 1.0 and Int64 1 are one key), so the
// candidates are a superset that the caller filters with its own rule.
//
// Thread safety: one thread at a time (the group-key table is built on
// first use); borrows the documents it indexes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "morvalen_commands/aggregate.h"
#include "morvalen_core/group.h"

namespace morvalen_commands::aggregate {

// Every document of the collection `coll` names, in store order, for the
// stage `stage`. A view is read as the aggregate command reads it: its
// pipeline (and those of the views beneath it) run over the collection it
// is defined on, with the variables and collation given. Only a view whose
// stages keep to that collection is read so: one that reads or writes
// another namespace would do it here without the caller's privileges being
// checked for it, and is refused (BadValue).
// The error of a stage whose output would nest past the depth a document
// may have: every later copy of such a document would overflow the stack.
std::unexpected<CommandError> nesting_too_deep(std::string_view stage);

std::expected<Documents, CommandError> read_foreign(
    storage::Storage& storage, std::string_view db, std::string_view coll, std::string_view stage,
    const BsonDocument& vars, const morvalen_core::collation::Collation* collation);

class ForeignIndex {
 public:
  // Indexes `docs` (in their order) by the value at `path`: an array by
  // each of its elements, an empty array not at all. A document without
  // the path is keyed as null when `missing_as_null`, otherwise not keyed.
  // `docs` and `path` must outlive the index.
  ForeignIndex(const Documents& docs, std::string_view path, bool missing_as_null);

  // Positions, ascending, of the documents whose values may equal `probe`
  // (null when absent), array elements probed one by one. A value without
  // a group key probes every document; documents holding such a value are
  // candidates for every probe.
  std::vector<size_t> candidates(const BsonValue* probe) const;

  // The documents that join a 32- or 64-bit integer probe when every value
  // indexed is such an integer or null (the common key column): exactly
  // the documents holding that number, ascending, each one a match. None
  // for other probes or other columns.
  std::optional<std::span<const size_t>> integer_candidates(const BsonValue* probe) const;

 private:
  void add(const BsonValue& value, size_t pos) const;
  // The group-key table, built on the first probe that needs it (an
  // integer column probed with integers never does).
  void build_keys() const;

  const Documents& docs_;
  std::string_view path_;
  bool missing_as_null_;
  mutable bool keys_built_ = false;
  mutable std::unordered_map<morvalen_core::group::GKey, std::vector<size_t>,
                             morvalen_core::group::GKeyHash>
      by_key_;
  mutable std::vector<size_t> unkeyed_;
  // When every value is an integer or null: the positions of each integer,
  // ascending, laid out by integer in `positions_`. The integers are the
  // values `low_` onward when `dense_` (`starts_` then has an entry per
  // value, and one past the last), else the sorted `integers_`, whose
  // entries `starts_` matches.
  bool integers_only_ = true;
  bool dense_ = false;
  int64_t low_ = 0;
  std::vector<int64_t> integers_;
  std::vector<uint32_t> starts_;
  std::vector<size_t> positions_;
};

}  // namespace morvalen_commands::aggregate
