// Batch inserts whose every outcome is examined: a store failure or any
// per-document write error fails the call, so no write is ever reported
// as done when the store refused part of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "halvern/error.h"
#include "morvalen_core/bson.h"

namespace morvalen_pgserver {

class PgHandler;

// Encodes and inserts the documents, in order, into the session's current
// database; XX000 "<context>: <cause>" when the store fails or reports a
// write error.
halvern::Result<void> insert_documents(PgHandler& session, std::string_view collection,
                                       const std::vector<morvalen_core::BsonDocument>& docs,
                                       std::string_view context);

}  // namespace morvalen_pgserver
