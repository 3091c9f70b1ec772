// Hands the planner the database's user types, relations and the session
// user before a statement. The planner's lists are per thread and sessions
// share a pool of threads, so each thread remembers what it installed last
// and rebuilds only when the store, database, catalog generation or the
// session's uncommitted type changes differ.
//
// Thread safety: everything here acts on the calling thread's own state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "morvalen_pgserver/type_resolution.h"

namespace morvalen_pgserver {

// What a thread's installed lists were built from.
struct InstalledTypesMark {
  std::string database;     // compared byte for byte
  uint64_t store = 0;       // identity of the open store (CatalogCache)
  uint64_t generation = 0;  // catalog generation read before building
  uint64_t overlay = 0;     // 0: committed state only, else the session's serial

  friend bool operator==(const InstalledTypesMark&, const InstalledTypesMark&) = default;
};

// The names of the temporary tables, asked for only while building the
// relation list.
using TempTablesFn = std::function<std::vector<std::string>()>;

// Builds every list from the type documents and installs it; a source that
// fails gives an empty list of its kind. `temp_tables` marks relations as
// temporary.
void install_type_lists(const TypeDocSource& source, const TempTablesFn& temp_tables);

// Sets the session user on every call, then rebuilds the lists unless this
// thread last installed them for an equal mark. Lists built while the
// thread is bound to a user transaction are never reused. Returns whether
// it rebuilt.
bool install_user_types(const TypeDocSource& source, const TempTablesFn& temp_tables,
                        const InstalledTypesMark& mark, std::string session_user,
                        bool bound_to_user_transaction);

// Forgets what this thread installed, so the next call rebuilds.
void forget_installed_user_types();

}  // namespace morvalen_pgserver
