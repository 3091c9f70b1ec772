// Reads of local.oplog.rs: the oplog entries themselves, queried like a
// collection that the catalog does not hold.
#pragma once

#include <string_view>

namespace morvalen_storage {

// Whether a read of (db, coll) is a read of the oplog view.
inline bool is_oplog_rs(std::string_view db, std::string_view coll) {
  return db == "local" && coll == "oplog.rs";
}

}  // namespace morvalen_storage
