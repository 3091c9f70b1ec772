// Hints: the access path a read names for itself (an index by name or key
// pattern, the implicit _id index, or natural order), checked against the
// collection's index catalog.
//
// Resolution only identifies the path; it never checks that the path can
// serve the filter or the sort.
//
// Thread safety: pure functions over the caller's session.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

// The hint as the caller gives it.
struct Hint {
  struct Name {
    std::string name;
  };
  struct KeyPattern {
    morvalen_core::BsonDocument pattern;
  };
  std::variant<Name, KeyPattern> form;

  static Hint by_name(std::string name) { return Hint{Name{std::move(name)}}; }
  static Hint by_pattern(morvalen_core::BsonDocument pattern) {
    return Hint{KeyPattern{std::move(pattern)}};
  }
};

// The access path a hint resolves to.
struct ResolvedHint {
  enum class Kind { NaturalForward, NaturalReverse, IdIndex, Index };
  Kind kind = Kind::NaturalForward;
  std::string index;  // the catalogued name, for Kind::Index only

  friend bool operator==(const ResolvedHint&, const ResolvedHint&) = default;
};

// The hint's access path, or BadHint ("hint <name or pattern> does not
// correspond to an existing index"); catalog errors are returned as they
// come. "_id_", {_id: 1} and {$natural: ...} resolve without the catalog.
std::expected<ResolvedHint, StorageError> resolve_hint(morvalen_wt::Session& session,
                                                       std::string_view db, std::string_view coll,
                                                       const Hint& hint);

// A name between double quotes, with quotes, backslashes and control
// characters escaped, as hint messages show it.
std::string quote_hint_name(std::string_view name);
// The compact text of a value in messages: {a: 1, b: "x"}.
std::string render_value_compact(const morvalen_core::BsonValue& value);

}  // namespace morvalen_storage
