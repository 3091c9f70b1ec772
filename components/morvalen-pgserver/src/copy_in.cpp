// COPY FROM STDIN: the data, done and fail messages.
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/setting_values.h"

namespace morvalen_pgserver {
namespace {

// 0A000 is the SQLSTATE for an unsupported feature; the message names the protocol message that
// was refused.
halvern::HalvernError not_built(std::string_view message_name) {
  return user_error("0A000", std::string(message_name) + " is not supported yet");
}

}  // namespace

asio::awaitable<halvern::Result<void>> PgHandler::on_copy_data(
    FramedSocket&, const halvern::messages::copy::CopyData&) {
  co_return std::unexpected(not_built("CopyData"));
}

asio::awaitable<halvern::Result<void>> PgHandler::on_copy_done(
    FramedSocket&, const halvern::messages::copy::CopyDone&) {
  co_return std::unexpected(not_built("CopyDone"));
}

// The return type is the error itself, not a Result, so there is no success value to give and the
// error needs no std::unexpected around it.
asio::awaitable<halvern::HalvernError> PgHandler::on_copy_fail(
    FramedSocket&, const halvern::messages::copy::CopyFail&) {
  co_return not_built("CopyFail");
}

}  // namespace morvalen_pgserver
