// COPY TO STDOUT: result rows turned into CopyData payloads, one row per
// poll: a text line (tab-separated, backslash escapes, \N for NULL), a
// CSV line (comma-separated, quoted where needed, NULL empty) or a binary
// tuple behind the PGCOPY header, with the trailer after the last row.
//
// Rows come as DataRows encoded over the COPY's column descriptions (text
// format for text and CSV, binary format for binary), so COPY writes every
// value exactly as a SELECT would.
//
// Thread safety: polled by the session's task only; the backend's cancel
// flag is read (atomically) before each row.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "halvern/api/copy.h"
#include "halvern/error.h"
#include "halvern/messages/response.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgserver/backend_registry.h"

namespace morvalen_pgserver {

// The next row, an error that ends the COPY, or nothing at the end.
using CopyRowSource =
    std::function<std::optional<halvern::Result<halvern::messages::data::DataRow>>()>;

// The payload of one row in the text or CSV form (with its line feed).
std::string copy_text_line(const halvern::messages::data::DataRow& row, bool csv);

std::unique_ptr<halvern::api::copy::CopyStream> copy_out_stream(
    CopyRowSource rows, morvalen_pgplan::CopyFormat format, std::shared_ptr<BackendEntry> backend);

}  // namespace morvalen_pgserver
