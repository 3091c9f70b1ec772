// COPY responses: starting the COPY sub-protocol in either direction,
// streaming COPY TO data, and the handler through which the connection loop
// hands the client's COPY messages to the session.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "halvern/bytes.h"
#include "halvern/error.h"
#include "halvern/messages/copy.h"

namespace halvern::server {
class FramedSocket;
}

namespace halvern::api::copy {

// The rows of a COPY TO, one CopyData payload per item, or an error that
// ends the COPY. next() gives nothing once the stream is exhausted.
class CopyStream {
 public:
  virtual ~CopyStream() = default;
  virtual asio::awaitable<std::optional<Result<Bytes>>> next() = 0;
};

struct CopyResponse {
  int8_t format = 0;  // 0 text, 1 binary, for every column
  size_t columns = 0;
  std::unique_ptr<CopyStream> data;  // read by the out and both responses only
};

// Each fails with MessageTooLarge, writing nothing, when the response would
// not fit 30000 bytes (more than 14996 columns), and with IoError when the
// socket cannot be written.
//
// CopyInResponse, sent; the caller then enters the copy phase.
asio::awaitable<Result<void>> send_copy_in_response(server::FramedSocket& socket,
                                                    CopyResponse response);
// CopyOutResponse, the stream's payloads as CopyData (empty ones skipped;
// the binary trailer FF FF sent but not counted), then CopyDone and
// CommandComplete "COPY n". An error item is returned at once: what was
// queued stays queued and no CopyDone follows.
asio::awaitable<Result<void>> send_copy_out_response(server::FramedSocket& socket,
                                                     CopyResponse response);
// As send_copy_out_response, opening with CopyBothResponse.
asio::awaitable<Result<void>> send_copy_both_response(server::FramedSocket& socket,
                                                      CopyResponse response);

// The session's side of COPY FROM STDIN; called in the copy phase only.
class CopyHandler {
 public:
  virtual ~CopyHandler() = default;
  virtual asio::awaitable<Result<void>> on_copy_data(server::FramedSocket& socket,
                                                     const messages::copy::CopyData& message) = 0;
  // Sends the COPY's CommandComplete itself.
  virtual asio::awaitable<Result<void>> on_copy_done(server::FramedSocket& socket,
                                                     const messages::copy::CopyDone& message) = 0;
  // The error the loop reports; a CopyFail never succeeds.
  virtual asio::awaitable<HalvernError> on_copy_fail(server::FramedSocket& socket,
                                                     const messages::copy::CopyFail& message) = 0;
};

}  // namespace halvern::api::copy
