/*
 * Checks how HalvernError values become the ErrorInfo a client receives, and how an ErrorInfo
 * becomes an ordered list of lettered fields. One table drives the plain kinds through text() and
 * into_error_info(); user errors and errors with a cause have tests of their own, and the last two
 * tests start from an ErrorInfo directly. The conversions are called on temporaries or moved
 * objects, so a test that still needs its object converts a copy first.
 */
#include "halvern/error.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvern::error {
namespace {

using Fields = std::vector<std::pair<char, std::string>>;

// Every kind: its severity, SQLSTATE and text as the client sees them.
TEST(HalvernErrorTest, KindsBecomeErrorInfo) {
  struct Case {
    // Held by value in a const table, which is why the loop copies it before converting.
    HalvernError error;
    // The expected strings are views of string literals, so the rows need not own them.
    std::string_view severity;
    std::string_view code;
    std::string_view message;
  };
  const Case cases[] = {
      {HalvernError::unsupported_protocol_version(3, 9), "FATAL", "08P01",
       "Unsupported protocol version, received 3.9"},
      {HalvernError::invalid_cancel_request(), "FATAL", "08P01",
       "Invalid CancelRequest message, code mismatch"},
      {HalvernError::invalid_secret_key(), "FATAL", "08P01",
       "Secret key length must be in [4, 256]"},
      {HalvernError::invalid_message_type('F'), "FATAL", "08P01",
       "invalid frontend message type 70"},
      {HalvernError::message_too_large(10000, 10001), "FATAL", "08P01",
       "Invalid message length, expected max 10000, actual: 10001"},
      {HalvernError::invalid_element_count(3, 6, 4), "FATAL", "08P01",
       "Invalid element count 3: 6 bytes required, 4 remaining"},
      {HalvernError::invalid_target_type('Z'), "FATAL", "08P01",
       "Invalid target type, received 90"},
      {HalvernError::invalid_transaction_status('Q'), "FATAL", "08P01",
       "Invalid transaction status, received 81"},
      {HalvernError::invalid_ssl_request_message(), "FATAL", "08P01",
       "Invalid ssl request message"},
      {HalvernError::invalid_gss_enc_request_message(), "FATAL", "08P01",
       "Invalid gss encrypt request message"},
      {HalvernError::invalid_startup_message(), "FATAL", "08P01", "Invalid startup message"},
      {HalvernError::invalid_authentication_message_code(-7), "FATAL", "08P01",
       "Invalid authentication message code: -7"},
      {HalvernError::failed_to_coerce_password_message(), "FATAL", "XX000",
       "Invalid password message type, failed to coerce"},
      {HalvernError::invalid_sasl_state(), "FATAL", "XX000", "Invalid SASL state"},
      {HalvernError::unsupported_sasl_auth_method("PLAIN"), "FATAL", "08P01",
       "Unsupported SASL authentication method PLAIN"},
      {HalvernError::io_error(std::make_error_code(std::errc::broken_pipe), "pipe closed"), "FATAL",
       "58030", "pipe closed"},
      {HalvernError::portal_not_found("p1"), "ERROR", "34000", "portal \"p1\" does not exist"},
      {HalvernError::portal_not_started(), "ERROR", "XX000",
       "Cannot fetch portal in its Initial state, call start() first"},
      {HalvernError::statement_not_found("s1"), "ERROR", "26000",
       "prepared statement \"s1\" does not exist"},
      {HalvernError::parameter_index_out_of_bound(5), "ERROR", "22023",
       "Parameter index out of bound: 5"},
      {HalvernError::invalid_core_type_for_parameter("int4"), "ERROR", "22023",
       "Cannot convert postgres type int4 to given core type"},
      {HalvernError::failed_to_parse_parameter({"bad digit", nullptr}), "ERROR", "22P02",
       "Failed to parse parameter: bad digit"},
      {HalvernError::invalid_scram_message("nonce mismatch"), "FATAL", "08P01",
       "Failed to parse scram message: nonce mismatch"},
      {HalvernError::invalid_password("bob"), "FATAL", "28P01",
       "Password authentication failed for user \"bob\""},
      {HalvernError::unsupported_certificate_signature_algorithm(), "FATAL", "0A000",
       "Certificate algorithm is not supported"},
      {HalvernError::user_name_required(), "FATAL", "28000", "Username is required"},
      {HalvernError::not_ready_for_query(), "FATAL", "08P01", "Connection is not ready for query"},
      {HalvernError::query_canceled(), "ERROR", "57014", "canceling statement due to user request"},
      {HalvernError::invalid_option_value("x=1"), "ERROR", "22023", "Invalid option value x=1"},
      {HalvernError::invalid_oauth_message("m1"), "FATAL", "08P01", "m1"},
      {HalvernError::oauth_authentication_failed("m2"), "FATAL", "08P01", "m2"},
      {HalvernError::oauth_validation_error("m3"), "FATAL", "08P01", "m3"},
      {HalvernError::oauth_authz_id_error("m4"), "FATAL", "0A000", "m4"},
      {HalvernError::api_error({"store unavailable", nullptr}), "ERROR", "XX000",
       "store unavailable"},
  };
  // UserError has no row because it wraps a ready-made ErrorInfo. Adding a kind without a row
  // stops the build. Rows are counted, not matched to kinds, so keep exactly one row per kind.
  static_assert(std::extent_v<decltype(cases)> == kErrorKindCount - 1, "every kind but UserError");
  for (const Case& c : cases) {
    // The rows carry no name, so the kind's name tells which one failed.
    SCOPED_TRACE(error_kind_name(c.error.kind()));
    EXPECT_EQ(c.error.text(), c.message);
    // Converts a temporary copy, because the kind of the row's own error is read again below.
    ErrorInfo info = HalvernError(c.error).into_error_info();
    EXPECT_EQ(info.severity, c.severity);
    EXPECT_EQ(info.code, c.code);
    // is_fatal() must agree with the severity column: true for the FATAL rows, false for the ERROR
    // ones.
    EXPECT_EQ(info.is_fatal(), c.severity == "FATAL");
    if (c.error.kind() == ErrorKind::InvalidElementCount) {
      // A body that runs short says so in PostgreSQL's words; the counts
      // go in the detail.
      EXPECT_EQ(info.message, "insufficient data left in message");
      // The detail is the whole text() form, counts included: "Invalid element count 3: 6 bytes
      // required, 4 remaining".
      EXPECT_EQ(info.detail, std::string(c.message));
      // The checks below do not hold for this kind: its message differs from text(), and the
      // detail adds a fifth field.
      continue;
    }
    EXPECT_EQ(info.message, c.message);
    // Only the four fields that are always listed.
    EXPECT_EQ(std::move(info).into_fields().size(), 4u);
  }
}

// A user error gives back the ErrorInfo it was built from, optional fields included.
TEST(HalvernErrorTest, UserErrorCarriesItsInformation) {
  ErrorInfo info("ERROR", "42601", "syntax error");
  info.hint = "check the quotes";
  HalvernError e = HalvernError::user_error(info);
  EXPECT_EQ(e.kind(), ErrorKind::UserError);
  // The text covers severity, code and message only; the hint is not part of it.
  EXPECT_EQ(e.text(), "User provided error: ErrorInfo: ERROR, 42601, syntax error");
  EXPECT_EQ(HalvernError(e).into_error_info(), info);
  // A copy of the error converted first leaves the original intact.
  EXPECT_EQ(e.user_info()->hint, "check the quotes");
  // This is the last use of e, so its contents may be moved out; nothing may read e after this.
  EXPECT_EQ(std::move(e).into_error_info(), info);
}

// source() returns the wrapped cause, not the outer error. io_error() takes the cause as its own
// argument, while api_error() finds it inside the ForeignError it is given.
TEST(HalvernErrorTest, OnlyWrappingKindsReportACause) {
  // A cause is a text plus an optional further cause, here null. It is shared and const, so the
  // three errors built from it below can refer to the same object.
  auto inner = std::make_shared<const ForeignError>(ForeignError{"disk full", nullptr});
  HalvernError io =
      HalvernError::io_error(std::make_error_code(std::errc::io_error), "write failed", inner);
  // ASSERT stops the test here on null, because the next line dereferences the pointer.
  ASSERT_NE(io.source(), nullptr);
  EXPECT_EQ(io.source()->text, "disk full");
  EXPECT_EQ(io.io_code(), std::make_error_code(std::errc::io_error));

  HalvernError api = HalvernError::api_error({"outer", inner});
  EXPECT_EQ(api.text(), "outer");
  ASSERT_NE(api.source(), nullptr);
  EXPECT_EQ(api.source()->text, "disk full");

  // The same cause is passed in, yet this kind reports none; query_canceled() has none to report.
  EXPECT_EQ(HalvernError::failed_to_parse_parameter({"outer", inner}).source(), nullptr);
  EXPECT_EQ(HalvernError::query_canceled().source(), nullptr);

  // Without its own text an I/O error reads as its code.
  HalvernError bare = HalvernError::io_error(std::make_error_code(std::errc::connection_reset));
  // Compared with the library's own message rather than a literal, because the wording of error
  // codes differs between standard libraries.
  EXPECT_EQ(bare.text(), std::make_error_code(std::errc::connection_reset).message());
}

TEST(ErrorInfoTest, FieldsInWireOrder) {
  ErrorInfo minimal("ERROR", "42601", "syntax error");
  // With no separate non-localized severity set, V repeats the value of S. A copy is converted
  // because minimal is the base of the next case.
  EXPECT_EQ(ErrorInfo(minimal).into_fields(),
            (Fields{{'S', "ERROR"}, {'V', "ERROR"}, {'C', "42601"}, {'M', "syntax error"}}));

  ErrorInfo with_source = minimal;
  // The fields are set in another order than they are listed: the output is F, L, R however they
  // were assigned.
  with_source.routine = "parse";
  // The line is a number here and becomes decimal text in the list: 42 gives "42".
  with_source.line = 42;
  with_source.file_name = "scan.l";
  EXPECT_EQ(std::move(with_source).into_fields(), (Fields{{'S', "ERROR"},
                                                          {'V', "ERROR"},
                                                          {'C', "42601"},
                                                          {'M', "syntax error"},
                                                          {'F', "scan.l"},
                                                          {'L', "42"},
                                                          {'R', "parse"}}));

  // Only the field letters are compared in this part, so the values just have to be present.
  ErrorInfo all("FATAL", "XX000", "m");
  all.severity_nonlocalized = "PANIC";
  all.detail = "D";
  all.hint = "H";
  all.position = "P";
  all.internal_position = "p";
  all.internal_query = "q";
  all.where_context = "W";
  all.file_name = "F";
  all.line = 7;
  all.routine = "R";
  all.schema = "s";
  all.table = "t";
  all.column = "c";
  all.datatype = "d";
  all.constraint = "n";
  std::string order;
  for (const auto& [type, text] : std::move(all).into_fields()) order += type;
  // The four mandatory fields come first, then detail, hint, the two positions, internal query,
  // context, source location, and last schema, table, column, data type and constraint: 18
  // letters. Case matters: P is the position and p the internal one.
  EXPECT_EQ(order, "SVCMDHPpqWFLRstcdn");
}

// S keeps the severity as given, possibly translated, while V takes the non-localized one when it
// is set.
TEST(ErrorInfoTest, NonLocalizedSeverityReplacesTheCopy) {
  ErrorInfo info("FEHLER", "22012", "Division durch Null");
  info.severity_nonlocalized = "ERROR";
  Fields fields = std::move(info).into_fields();
  // Looking fields up by position relies on S and V being the first two entries.
  EXPECT_EQ(fields[0], (std::pair<char, std::string>{'S', "FEHLER"}));
  EXPECT_EQ(fields[1], (std::pair<char, std::string>{'V', "ERROR"}));
}

}  // namespace
}  // namespace halvern::error
