// Encoding of backend messages into a connection's write buffer.
#pragma once

#include <variant>

#include "halvern/bytes.h"
#include "halvern/error.h"
#include "halvern/messages/copy.h"
#include "halvern/messages/query.h"
#include "halvern/messages/response.h"
#include "halvern/messages/startup.h"

namespace halvern::messages {

struct HalvernBackendMessage {
  using Kind = std::variant<
      startup::SslResponse, startup::GssEncResponse, startup::Authentication,
      startup::ParameterStatus, startup::BackendKeyData, startup::NegotiateProtocolVersion,
      extendedquery::ParseComplete, extendedquery::CloseComplete, extendedquery::BindComplete,
      extendedquery::PortalSuspended, response::CommandComplete, response::EmptyQueryResponse,
      response::ReadyForQuery, response::ErrorResponse, response::NoticeResponse,
      response::NotificationResponse, extendedquery::ParameterDescription, data::RowDescription,
      data::DataRow, extendedquery::NoData, copy::CopyData, copy::CopyFail, copy::CopyDone,
      copy::CopyInResponse, copy::CopyOutResponse, copy::CopyBothResponse>;
  Kind kind;

  // Appends the message (type byte, length word, body; the two negotiation
  // answers are a single byte), or fails and appends nothing.
  Result<void> encode(WriteBuffer& buf) const;
};

}  // namespace halvern::messages
