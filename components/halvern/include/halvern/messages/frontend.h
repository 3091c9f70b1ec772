// Decoding of frontend messages from a connection's read buffer.
//
// Each decode takes exactly one complete message off the front of the
// buffer, or reports "incomplete" (std::nullopt) and consumes nothing, or
// fails. The mode follows from the decode context: negotiation (8-byte
// request packets), start-up (an untyped start-up packet or CancelRequest)
// or tagged (a type byte, then a length word). A declared length is checked
// against its limit as soon as the length word is buffered, so an
// over-long message is refused before its body arrives; a body is read only
// within its declared length and never past the buffered bytes.
#pragma once

#include <optional>
#include <variant>

#include "halvern/bytes.h"
#include "halvern/error.h"
#include "halvern/messages/copy.h"
#include "halvern/messages/message.h"
#include "halvern/messages/query.h"
#include "halvern/messages/startup.h"

namespace halvern::messages {

struct HalvernFrontendMessage {
  using Kind =
      std::variant<startup::NegotiationRequest, startup::Startup, cancel::CancelRequest,
                   startup::PasswordMessageFamily, simplequery::Query, extendedquery::Parse,
                   extendedquery::Close, extendedquery::Bind, extendedquery::Describe,
                   extendedquery::Execute, extendedquery::Flush, extendedquery::Sync,
                   terminate::Terminate, copy::CopyData, copy::CopyDone, copy::CopyFail>;
  Kind kind;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&kind);
  }

  // One message, "incomplete" (nullopt, nothing consumed) or an error. On an
  // error the connection ends; how much was consumed then is unspecified.
  static Result<std::optional<HalvernFrontendMessage>> decode(ReadBuffer& buf,
                                                              const DecodeContext& ctx);
};

}  // namespace halvern::messages
