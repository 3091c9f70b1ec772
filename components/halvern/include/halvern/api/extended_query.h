// The extended query protocol's own side of Describe and Execute: the
// answers to a Describe, and the messages of one Execute from the
// statement's response to CommandComplete or PortalSuspended.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "halvern/api/portal.h"
#include "halvern/api/response.h"
#include "halvern/api/results.h"
#include "halvern/error.h"

namespace halvern::server {
class FramedSocket;
}

namespace halvern::api::query {

// NoData when `fields` is absent (the statement returns no rows), else
// RowDescription; queued.
//
// Nothing the extended protocol answers before Sync is flushed by itself
// (only Flush, Sync, an error or a full buffer send it): a client sends a
// whole Bind/Describe/Execute/Sync group at once and reads the answers
// after, so one write and one wake-up of the client serve the group, where
// a write per message would cost both sides a system call and a wake-up
// each.
asio::awaitable<Result<void>> send_describe_response(
    server::FramedSocket& socket, const std::optional<std::vector<results::FieldInfo>>& fields);

// ParameterDescription with one OID per parameter, always sent for a
// statement (also with none), then as send_describe_response.
asio::awaitable<Result<void>> send_statement_description(
    server::FramedSocket& socket, std::span<const uint32_t> parameter_oids,
    const std::optional<std::vector<results::FieldInfo>>& fields);

// What the first Execute of a portal did with its statement's response.
struct ExecuteOutcome {
  // 'I', 'T' or 'E' for the next ReadyForQuery.
  uint8_t status = 'I';
  // The statement ended a transaction: the unnamed portal goes.
  bool ended_transaction = false;
};

// The first Execute of a portal: writes the response (rows start the
// portal and go through write_portal_rows), updating `outcome.status`.
asio::awaitable<Result<void>> send_execute_response(server::FramedSocket& socket,
                                                    results::Response response,
                                                    portal::PortalExecutionState& state,
                                                    uint64_t row_limit, ExecuteOutcome& outcome);

// Up to `row_limit` rows (0: all) of a started portal, then PortalSuspended
// when the limit was reached, else CommandComplete, all queued; a finished
// portal answers "SELECT 0". Rows are taken under the state's lock and
// queued after it is released.
asio::awaitable<Result<void>> write_portal_rows(server::FramedSocket& socket,
                                                portal::PortalExecutionState& state,
                                                uint64_t row_limit);

}  // namespace halvern::api::query
