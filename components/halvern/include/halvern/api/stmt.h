// Prepared statements as a connection keeps them, and the statement parser
// interface that Parse calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/error.h"

namespace halvern::api {

// The connection's client record; the per-connection loop defines it.
class ClientInfo;

// The key of the unnamed statement and the unnamed portal. A message with
// an empty name uses it, so the unnamed entry is an ordinary entry.
inline constexpr std::string_view DEFAULT_NAME = "POSTGRESQL_DEFAULT_NAME";

// The store key for a name as a message carries it (absent when empty).
inline std::string name_or_default(const std::optional<std::string>& name) {
  return name ? *name : std::string(DEFAULT_NAME);
}
// The same key as a view, for lookups, which need no string of their own.
inline std::string_view name_view_or_default(const std::optional<std::string>& name) {
  return name ? std::string_view(*name) : DEFAULT_NAME;
}

}  // namespace halvern::api

namespace halvern::api::stmt {

// What Parse stores. Immutable once made; shared by the statement map and by
// every portal bound to it. `S` is the statement value the session's parser
// makes; `S::Type` is its wire type.
template <typename S>
struct StoredStatement {
  using Type = typename S::Type;

  std::string name;  // the Parse name, or DEFAULT_NAME
  S statement;
  // One per declared OID: the built-in type of that OID, absent for 0 and
  // for OIDs that are not built in.
  std::vector<std::optional<Type>> declared_types;
  // The OIDs exactly as the Parse message gave them, 0 included. May be
  // shorter than the number of parameters the text uses.
  std::vector<uint32_t> declared_oids;
};

// Turns a statement text into the session's statement value.
template <typename S>
class QueryParser {
 public:
  virtual ~QueryParser() = default;
  virtual Result<S> parse_sql(ClientInfo& client, std::string_view text,
                              std::span<const std::optional<typename S::Type>> types) = 0;
};

}  // namespace halvern::api::stmt
