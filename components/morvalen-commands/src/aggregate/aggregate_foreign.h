// An in-memory copy of foreign documents, hashed by the group key of the
// values at one path, so that a join probes the documents that can match a
// value instead of comparing it with every one of them. The group key is
// coarser than the joins' equality (1, 1.0 and Int64 1 are one key), so the
// candidates are a superset that the caller filters with its own rule.
//
// Thread safety: immutable once built; borrows nothing.
#pragma once

#include <cstddef>
#include <expected>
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
  ForeignIndex(const Documents& docs, std::string_view path, bool missing_as_null);

  // Positions, ascending, of the documents whose values may equal `probe`
  // (null when absent), array elements probed one by one. A value without
  // a group key probes every document; documents holding such a value are
  // candidates for every probe.
  std::vector<size_t> candidates(const BsonValue* probe) const;

 private:
  void add(const BsonValue& value, size_t pos);

  std::unordered_map<morvalen_core::group::GKey, std::vector<size_t>,
                     morvalen_core::group::GKeyHash>
      by_key_;
  std::vector<size_t> unkeyed_;
  size_t count_ = 0;
};

}  // namespace morvalen_commands::aggregate
