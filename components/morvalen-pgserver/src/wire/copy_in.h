// A COPY FROM STDIN in progress: what the statement chose (table, columns,
// form) and the reading and writing state the CopyData hooks carry from
// one message to the next.
//
// The data is never held whole: each hook appends its payload to `pending`
// and, once enough has gathered (and at CopyDone), the rows completed so
// far are converted and inserted as one batch inside the statement's
// transaction. Outside a block or extended-protocol group the COPY opens
// an implicit transaction at its first batch and commits it at CopyDone,
// so a failure anywhere stores nothing.
//
// Thread safety: the state is reached only through the session's copy_in
// slot, by the connection's task, one hook at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "copy_text.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgplan/statement.h"

namespace morvalen_pgserver {

struct CopyInState {
  std::string table_name;
  // The document field of each copied column ("_id" for the primary key)
  // and its declared type name, in copy order.
  std::vector<std::string> field_names;
  std::vector<std::string> type_names;
  morvalen_pgplan::CopyFormat format = morvalen_pgplan::CopyFormat::Text;

  // Payloads received and not yet read.
  std::string pending;
  std::variant<CopyTextReader, CopyBinaryReader> reader{CopyTextReader(false)};
  // Rows stored so far.
  uint64_t rows = 0;
  // Rows of text or CSV data read so far: the line number of the last,
  // for the context of a value that does not convert, until a quoted CSV
  // field holds a line break (PostgreSQL's count of those lines is not
  // followed, so no line is named from then on).
  uint64_t lines = 0;
  bool lines_unsure = false;
  // The COPY opened the implicit transaction it writes in.
  bool owns_transaction = false;
  // Whether rows take their fields by plain appends; worked out at the
  // first batch.
  std::optional<bool> plain_appends;
  // The last batch's row documents, emptied: the next batch's rows take
  // their room instead of allocating their own.
  std::vector<morvalen_core::BsonDocument> spare_docs;
};

}  // namespace morvalen_pgserver
