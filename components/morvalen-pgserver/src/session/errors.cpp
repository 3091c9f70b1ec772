// The session's one error model: planner errors, store failures and
// notices as the ErrorInfo the client receives.
#include <fmt/format.h>

#include <array>
#include <utility>

#include "morvalen_core/interrupt.h"
#include "morvalen_pgplan/parse_errors.h"
#include "morvalen_pgserver/lib.h"
#include "txn/txn_internal.h"

namespace morvalen_pgserver {
namespace {

using morvalen_pgplan::ErrorKind;

// SQLSTATE of each planner error kind, indexed by the kind's number.
constexpr std::array<std::string_view, morvalen_pgplan::kErrorKindCount> kKindStates = {
    "42601", "0A000", "42703", "42703", "42P01", "42602", "42803", "42P02",
    "22P02", "22007", "22008", "22012", "22003", "22000", "42P10", "22023",
    "22004", "22P05", "42883", "42601", "42P18", "42704", "2201B", "2202E",
    "42804", "42846", "42830", "0A000", "XX000", "54000", "22009"};

constexpr std::string_view kHintMarker = "\nHint: ";
constexpr std::string_view kDetailMarker = "\nDetail: ";
constexpr std::string_view kStorageState = "XX000";
// A write that met another transaction's write: the one store failure a
// client can cure by running its transaction again.
constexpr std::string_view kSerializationState = "40001";
constexpr std::string_view kSerializationMessage =
    "could not serialize access due to concurrent update";

// Write conflicts reported on this thread; a statement compares the count
// before and after it ran to tell a conflict from every other failure.
thread_local uint64_t WRITE_CONFLICTS_REPORTED = 0;

halvern::error::ErrorInfo error_info(const morvalen_pgplan::Error& e) {
  std::string text = e.display();
  std::optional<std::string> hint;
  std::string rest = text;
  if (auto at = text.find(kHintMarker); at != std::string::npos) {
    hint = text.substr(at + kHintMarker.size());
    rest = text.substr(0, at);
  } else {
    hint = e.hint();
  }
  std::optional<std::string> detail;
  if (auto at = rest.find(kDetailMarker); at != std::string::npos) {
    detail = rest.substr(at + kDetailMarker.size());
    rest.resize(at);
  }
  halvern::error::ErrorInfo info(std::string(halvern::error::kSeverityError),
                                 std::string(kKindStates[static_cast<size_t>(e.kind())]),
                                 std::move(rest));
  info.detail = std::move(detail);
  info.hint = std::move(hint);
  return info;
}

}  // namespace

halvern::HalvernError PgHandler::err(const morvalen_pgplan::Error& e) {
  return halvern::HalvernError::user_error(error_info(e));
}

halvern::HalvernError PgHandler::err_in(const morvalen_pgplan::Error& e, std::string_view sql) {
  auto info = error_info(e);
  if (e.kind() == ErrorKind::UndefinedTable)
    if (auto pos = morvalen_pgplan::identifier_position(sql, e.message()))
      info.position = std::to_string(*pos);
  return halvern::HalvernError::user_error(std::move(info));
}

halvern::HalvernError PgHandler::storage_err(std::string_view context, std::string cause) {
  return user_error(kStorageState, fmt::format("{}: {}", context, cause));
}

halvern::HalvernError PgHandler::storage_err(std::string_view context,
                                             morvalen_storage::StorageError cause) {
  if (cause.is<morvalen_storage::StorageError::WriteConflict>()) {
    ++WRITE_CONFLICTS_REPORTED;
    return user_error(kSerializationState, std::string(kSerializationMessage));
  }
  // The store stops its reads for a statement only when the statement's
  // cancel flag is raised (a terminate raises it too, and the driver
  // reports that one as itself).
  if (const auto* q = cause.get_if<morvalen_storage::StorageError::QueryError>();
      q != nullptr && q->code == morvalen_core::interrupt::kKilledCode)
    return query_canceled();
  return storage_err(context, cause.text());
}

uint64_t txn::write_conflicts_reported() { return WRITE_CONFLICTS_REPORTED; }

halvern::HalvernError PgHandler::storage_err(std::string_view context,
                                             morvalen_core::BsonError cause) {
  return storage_err(context, std::move(cause.message));
}

}  // namespace morvalen_pgserver
