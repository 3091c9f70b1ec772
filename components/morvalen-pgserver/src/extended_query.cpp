// The extended query protocol: Parse, Bind, Describe, Execute, Close,
// Flush and Sync.
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/setting_values.h"

namespace morvalen_pgserver {
namespace {

namespace msg = halvern::messages;

halvern::HalvernError not_built(std::string_view message_name) {
  return user_error("0A000", std::string(message_name) + " is not supported yet");
}

}  // namespace

asio::awaitable<halvern::Result<void>> PgHandler::on_parse(
    FramedSocket&, const halvern::messages::extendedquery::Parse&) {
  co_return std::unexpected(not_built("Parse"));
}

asio::awaitable<halvern::Result<void>> PgHandler::on_bind(
    FramedSocket&, const halvern::messages::extendedquery::Bind&) {
  co_return std::unexpected(not_built("Bind"));
}

asio::awaitable<halvern::Result<void>> PgHandler::on_execute(
    FramedSocket&, const halvern::messages::extendedquery::Execute&) {
  co_return std::unexpected(not_built("Execute"));
}

asio::awaitable<halvern::Result<void>> PgHandler::on_describe(
    FramedSocket&, const halvern::messages::extendedquery::Describe&) {
  co_return std::unexpected(not_built("Describe"));
}

asio::awaitable<halvern::Result<void>> PgHandler::on_close(
    FramedSocket&, const halvern::messages::extendedquery::Close&) {
  co_return std::unexpected(not_built("Close"));
}

asio::awaitable<halvern::Result<void>> PgHandler::on_flush(
    FramedSocket&, const halvern::messages::extendedquery::Flush&) {
  co_return std::unexpected(not_built("Flush"));
}

asio::awaitable<halvern::Result<void>> PgHandler::on_sync(
    FramedSocket& socket, const halvern::messages::extendedquery::Sync&) {
  // The other extended-protocol messages are refused until that protocol
  // lands; Sync still ends the group, so the client is never left waiting.
  const msg::HalvernBackendMessage ready{msg::response::ReadyForQuery{socket.transaction_status()}};
  co_return co_await socket.send(ready);
}

}  // namespace morvalen_pgserver
