// Protocol errors: texts, severities and SQLSTATEs of the kinds, and the
// field list of error information.
#include "halvern/error.h"

#include <fmt/format.h>

#include <array>

namespace halvern::error {
namespace {

// The views point at string literals, so an entry can be copied or returned without any lifetime
// concern.
struct KindEntry {
  std::string_view name;
  std::string_view severity;
  std::string_view sqlstate;
};

// One row per kind, in declared order. UserError takes its own severity and
// SQLSTATE from the information it carries.
constexpr std::array<KindEntry, kErrorKindCount> kKinds = {{
    {"UnsupportedProtocolVersion", kSeverityFatal, "08P01"},
    {"InvalidCancelRequest", kSeverityFatal, "08P01"},
    {"InvalidSecretKey", kSeverityFatal, "08P01"},
    {"InvalidMessageType", kSeverityFatal, "08P01"},
    {"MessageTooLarge", kSeverityFatal, "08P01"},
    {"InvalidElementCount", kSeverityFatal, "08P01"},
    {"InvalidTargetType", kSeverityFatal, "08P01"},
    {"InvalidTransactionStatus", kSeverityFatal, "08P01"},
    {"InvalidSSLRequestMessage", kSeverityFatal, "08P01"},
    {"InvalidGssEncRequestMessage", kSeverityFatal, "08P01"},
    {"InvalidStartupMessage", kSeverityFatal, "08P01"},
    {"InvalidAuthenticationMessageCode", kSeverityFatal, "08P01"},
    {"FailedToCoercePasswordMessage", kSeverityFatal, "XX000"},
    {"InvalidSASLState", kSeverityFatal, "XX000"},
    {"UnsupportedSASLAuthMethod", kSeverityFatal, "08P01"},
    {"IoError", kSeverityFatal, "58030"},
    {"PortalNotFound", kSeverityError, "34000"},
    {"PortalNotStarted", kSeverityError, "XX000"},
    {"StatementNotFound", kSeverityError, "26000"},
    {"ParameterIndexOutOfBound", kSeverityError, "22023"},
    {"InvalidCoreTypeForParameter", kSeverityError, "22023"},
    {"FailedToParseParameter", kSeverityError, "22P02"},
    {"InvalidScramMessage", kSeverityFatal, "08P01"},
    {"InvalidPassword", kSeverityFatal, "28P01"},
    {"UnsupportedCertificateSignatureAlgorithm", kSeverityFatal, "0A000"},
    {"UserNameRequired", kSeverityFatal, "28000"},
    {"NotReadyForQuery", kSeverityFatal, "08P01"},
    {"QueryCanceled", kSeverityError, "57014"},
    {"InvalidOptionValue", kSeverityError, "22023"},
    {"InvalidOauthMessage", kSeverityFatal, "08P01"},
    {"OAuthAuthenticationFailed", kSeverityFatal, "08P01"},
    {"OAuthValidationError", kSeverityFatal, "08P01"},
    {"OauthAuthzIdError", kSeverityFatal, "0A000"},
    {"ApiError", kSeverityError, "XX000"},
    {"UserError", "", ""},
}};

// The enum value is the row index, so a kind inserted in the enum needs its row at the same place
// or later kinds take their neighbour's SQLSTATE. A missing row at the end still compiles and
// leaves empty strings.
const KindEntry& entry(ErrorKind kind) { return kKinds[static_cast<size_t>(kind)]; }

// Message text for InvalidElementCount in into_error_info only; text() words that kind with its
// counts instead.
constexpr std::string_view kInsufficientData = "insufficient data left in message";

}  // namespace

// The view refers to the static table and outlives the error it was asked for.
std::string_view error_kind_name(ErrorKind kind) { return entry(kind).name; }

// ---- ErrorInfo ----

std::vector<std::pair<char, std::string>> ErrorInfo::into_fields() && {
  // Consumes the object: the strings are moved into the list, which is why the method can only be
  // called on an rvalue.
  std::vector<std::pair<char, std::string>> fields;
  // Four fields are always present and up to fourteen optional ones may follow, so 8 is a starting
  // size and not a limit.
  fields.reserve(8);
  // Has to run before severity is moved out below. Without a separate nonlocalized value, V
  // repeats S, which takes a copy.
  std::string nonlocalized = severity_nonlocalized ? std::move(*severity_nonlocalized) : severity;
  fields.emplace_back('S', std::move(severity));
  fields.emplace_back('V', std::move(nonlocalized));
  fields.emplace_back('C', std::move(code));
  fields.emplace_back('M', std::move(message));
  // An unset value adds no field at all, while a set but empty string still adds one.
  auto add = [&fields](char type, std::optional<std::string>& value) {
    if (value) fields.emplace_back(type, std::move(*value));
  };
  add('D', detail);
  add('H', hint);
  // Case matters in the type codes: P is the position in the client's statement and p the one in
  // an internal query. S and s, C and c, D and d are likewise different fields.
  add('P', position);
  add('p', internal_position);
  add('q', internal_query);
  add('W', where_context);
  add('F', file_name);
  // The line is held as a number, so it is converted here and cannot go through add.
  if (line) fields.emplace_back('L', std::to_string(*line));
  add('R', routine);
  add('s', schema);
  add('t', table);
  add('c', column);
  add('d', datatype);
  add('n', constraint);
  return fields;
}

// Short form for logs and for HalvernError::text(); detail, hint and the other optional fields are
// left out.
std::string ErrorInfo::text() const {
  return fmt::format("ErrorInfo: {}, {}, {}", severity, code, message);
}

// ---- HalvernError: named constructors ----

HalvernError::Detail& HalvernError::fill() {
  // Allocates the detail on first use, so kinds without values carry none. Copies of an error
  // share this object, so fill belongs in the named constructors, before a copy can exist; a later
  // write would show in every copy.
  if (!detail_) detail_ = std::make_shared<Detail>();
  return *detail_;
}

// Read side of fill: an error without detail gets one shared default object, so text() and
// source() need no null test.
const HalvernError::Detail& HalvernError::detail() const {
  static const Detail kNone;
  return detail_ ? *detail_ : kNone;
}

// The meaning of n1, n2 and n3 depends on the kind, and text() must read them in the order stored
// here. Major 2 and minor 0 print as "received 2.0".
HalvernError HalvernError::unsupported_protocol_version(uint16_t major, uint16_t minor) {
  HalvernError e(ErrorKind::UnsupportedProtocolVersion);
  e.fill().n1 = major;
  e.fill().n2 = minor;
  return e;
}
// Kinds with a fixed text store nothing, so no detail is allocated for them.
HalvernError HalvernError::invalid_cancel_request() {
  return HalvernError(ErrorKind::InvalidCancelRequest);
}
HalvernError HalvernError::invalid_secret_key() {
  return HalvernError(ErrorKind::InvalidSecretKey);
}
// Kept as a number, so the type byte 'Z' appears in the text as 90 and unprintable bytes stay
// readable.
HalvernError HalvernError::invalid_message_type(uint8_t type_byte) {
  HalvernError e(ErrorKind::InvalidMessageType);
  e.fill().n1 = type_byte;
  return e;
}
// The limit comes first and the actual length second; swapped arguments would compile and give a
// misleading text.
HalvernError HalvernError::message_too_large(size_t limit, size_t length) {
  HalvernError e(ErrorKind::MessageTooLarge);
  e.fill().n1 = limit;
  e.fill().n2 = length;
  return e;
}
// The last two arguments are byte counts, the first a number of elements. BodyReader::read_u32
// with 3 bytes left passes 1, 4 and 3, which reads "Invalid element count 1: 4 bytes required, 3
// remaining".
HalvernError HalvernError::invalid_element_count(size_t count, size_t needed, size_t left) {
  HalvernError e(ErrorKind::InvalidElementCount);
  e.fill().n1 = count;
  e.fill().n2 = needed;
  e.fill().n3 = left;
  return e;
}
HalvernError HalvernError::invalid_target_type(uint8_t target) {
  HalvernError e(ErrorKind::InvalidTargetType);
  e.fill().n1 = target;
  return e;
}
HalvernError HalvernError::invalid_transaction_status(uint8_t status) {
  HalvernError e(ErrorKind::InvalidTransactionStatus);
  e.fill().n1 = status;
  return e;
}
HalvernError HalvernError::invalid_ssl_request_message() {
  return HalvernError(ErrorKind::InvalidSSLRequestMessage);
}
HalvernError HalvernError::invalid_gss_enc_request_message() {
  return HalvernError(ErrorKind::InvalidGssEncRequestMessage);
}
HalvernError HalvernError::invalid_startup_message() {
  return HalvernError(ErrorKind::InvalidStartupMessage);
}
// Uses the signed field instead of n1, so a code of -1 prints as -1.
HalvernError HalvernError::invalid_authentication_message_code(int32_t code) {
  HalvernError e(ErrorKind::InvalidAuthenticationMessageCode);
  e.fill().signed_code = code;
  return e;
}
HalvernError HalvernError::failed_to_coerce_password_message() {
  return HalvernError(ErrorKind::FailedToCoercePasswordMessage);
}
HalvernError HalvernError::invalid_sasl_state() {
  return HalvernError(ErrorKind::InvalidSASLState);
}
HalvernError HalvernError::unsupported_sasl_auth_method(std::string mechanism) {
  HalvernError e(ErrorKind::UnsupportedSASLAuthMethod);
  e.fill().s = std::move(mechanism);
  return e;
}
// The cause may be null, in which case source() returns null as well.
HalvernError HalvernError::io_error(std::error_code code, std::string text,
                                    std::shared_ptr<const ForeignError> cause) {
  HalvernError e(ErrorKind::IoError);
  e.fill().io_code = code;
  // text() returns this string alone for an IoError, so an empty text is replaced here by the
  // message of the code. The code is also kept in its own field.
  e.fill().s = text.empty() ? code.message() : std::move(text);
  e.fill().wrapped = std::move(cause);
  return e;
}
// The name is quoted in the text, so the unnamed portal reads as portal "" does not exist.
HalvernError HalvernError::portal_not_found(std::string name) {
  HalvernError e(ErrorKind::PortalNotFound);
  e.fill().s = std::move(name);
  return e;
}
HalvernError HalvernError::portal_not_started() {
  return HalvernError(ErrorKind::PortalNotStarted);
}
HalvernError HalvernError::statement_not_found(std::string name) {
  HalvernError e(ErrorKind::StatementNotFound);
  e.fill().s = std::move(name);
  return e;
}
// The index is printed as passed, with no shift between counting from 0 and from 1.
HalvernError HalvernError::parameter_index_out_of_bound(size_t index) {
  HalvernError e(ErrorKind::ParameterIndexOutOfBound);
  e.fill().n1 = index;
  return e;
}
HalvernError HalvernError::invalid_core_type_for_parameter(std::string type_name) {
  HalvernError e(ErrorKind::InvalidCoreTypeForParameter);
  e.fill().s = std::move(type_name);
  return e;
}
HalvernError HalvernError::failed_to_parse_parameter(ForeignError cause) {
  // The cause only lends its text: this kind reports no underlying cause.
  HalvernError e(ErrorKind::FailedToParseParameter);
  e.fill().s = std::move(cause.text);
  return e;
}
HalvernError HalvernError::invalid_scram_message(std::string text) {
  HalvernError e(ErrorKind::InvalidScramMessage);
  e.fill().s = std::move(text);
  return e;
}
// Takes the user name, which the text quotes; the password itself has no place in the error.
HalvernError HalvernError::invalid_password(std::string user) {
  HalvernError e(ErrorKind::InvalidPassword);
  e.fill().s = std::move(user);
  return e;
}
HalvernError HalvernError::unsupported_certificate_signature_algorithm() {
  return HalvernError(ErrorKind::UnsupportedCertificateSignatureAlgorithm);
}
HalvernError HalvernError::user_name_required() {
  return HalvernError(ErrorKind::UserNameRequired);
}
HalvernError HalvernError::not_ready_for_query() {
  return HalvernError(ErrorKind::NotReadyForQuery);
}
HalvernError HalvernError::query_canceled() { return HalvernError(ErrorKind::QueryCanceled); }
HalvernError HalvernError::invalid_option_value(std::string text) {
  HalvernError e(ErrorKind::InvalidOptionValue);
  e.fill().s = std::move(text);
  return e;
}
// For this and the three OAuth constructors below, the given text is the whole message: text()
// adds no prefix.
HalvernError HalvernError::invalid_oauth_message(std::string text) {
  HalvernError e(ErrorKind::InvalidOauthMessage);
  e.fill().s = std::move(text);
  return e;
}
HalvernError HalvernError::oauth_authentication_failed(std::string text) {
  HalvernError e(ErrorKind::OAuthAuthenticationFailed);
  e.fill().s = std::move(text);
  return e;
}
HalvernError HalvernError::oauth_validation_error(std::string text) {
  HalvernError e(ErrorKind::OAuthValidationError);
  e.fill().s = std::move(text);
  return e;
}
HalvernError HalvernError::oauth_authz_id_error(std::string text) {
  HalvernError e(ErrorKind::OauthAuthzIdError);
  e.fill().s = std::move(text);
  return e;
}
// Takes the foreign error apart: its text becomes the message and its cause goes to wrapped.
// source() therefore yields the cause of the wrapped error, or null if it had none, and not the
// wrapped error itself.
HalvernError HalvernError::api_error(ForeignError wrapped) {
  HalvernError e(ErrorKind::ApiError);
  e.fill().s = std::move(wrapped.text);
  e.fill().wrapped = std::move(wrapped.cause);
  return e;
}
// The only constructor here that sets info_. text() and into_error_info() dereference info_ for
// this kind without a test, so a UserError must not be made any other way. The information is
// const because copies of the error share it.
HalvernError HalvernError::user_error(ErrorInfo info) {
  HalvernError e(ErrorKind::UserError);
  e.info_ = std::make_shared<const ErrorInfo>(std::move(info));
  return e;
}

// ---- texts ----

std::string HalvernError::text() const {
  const Detail& d = detail();
  // There is no default label, so a compiler that checks enum switches can point out a new kind
  // that has no text.
  switch (kind_) {
    case ErrorKind::UnsupportedProtocolVersion:
      return fmt::format("Unsupported protocol version, received {}.{}", d.n1, d.n2);
    case ErrorKind::InvalidCancelRequest:
      return "Invalid CancelRequest message, code mismatch";
    case ErrorKind::InvalidSecretKey:
      return "Secret key length must be in [4, 256]";
    case ErrorKind::InvalidMessageType:
      return fmt::format("invalid frontend message type {}", d.n1);
    case ErrorKind::MessageTooLarge:
      return fmt::format("Invalid message length, expected max {}, actual: {}", d.n1, d.n2);
    case ErrorKind::InvalidElementCount:
      return fmt::format("Invalid element count {}: {} bytes required, {} remaining", d.n1, d.n2,
                         d.n3);
    case ErrorKind::InvalidTargetType:
      return fmt::format("Invalid target type, received {}", d.n1);
    case ErrorKind::InvalidTransactionStatus:
      return fmt::format("Invalid transaction status, received {}", d.n1);
    case ErrorKind::InvalidSSLRequestMessage:
      return "Invalid ssl request message";
    case ErrorKind::InvalidGssEncRequestMessage:
      return "Invalid gss encrypt request message";
    case ErrorKind::InvalidStartupMessage:
      return "Invalid startup message";
    case ErrorKind::InvalidAuthenticationMessageCode:
      return fmt::format("Invalid authentication message code: {}", d.signed_code);
    case ErrorKind::FailedToCoercePasswordMessage:
      return "Invalid password message type, failed to coerce";
    case ErrorKind::InvalidSASLState:
      return "Invalid SASL state";
    case ErrorKind::UnsupportedSASLAuthMethod:
      return "Unsupported SASL authentication method " + d.s;
    case ErrorKind::IoError:
      return d.s;
    case ErrorKind::PortalNotFound:
      return fmt::format("portal \"{}\" does not exist", d.s);
    case ErrorKind::PortalNotStarted:
      return "Cannot fetch portal in its Initial state, call start() first";
    case ErrorKind::StatementNotFound:
      return fmt::format("prepared statement \"{}\" does not exist", d.s);
    case ErrorKind::ParameterIndexOutOfBound:
      return fmt::format("Parameter index out of bound: {}", d.n1);
    case ErrorKind::InvalidCoreTypeForParameter:
      return fmt::format("Cannot convert postgres type {} to given core type", d.s);
    case ErrorKind::FailedToParseParameter:
      return "Failed to parse parameter: " + d.s;
    case ErrorKind::InvalidScramMessage:
      return "Failed to parse scram message: " + d.s;
    case ErrorKind::InvalidPassword:
      return fmt::format("Password authentication failed for user \"{}\"", d.s);
    case ErrorKind::UnsupportedCertificateSignatureAlgorithm:
      return "Certificate algorithm is not supported";
    case ErrorKind::UserNameRequired:
      return "Username is required";
    case ErrorKind::NotReadyForQuery:
      return "Connection is not ready for query";
    case ErrorKind::QueryCanceled:
      return "canceling statement due to user request";
    case ErrorKind::InvalidOptionValue:
      return "Invalid option value " + d.s;
    // These five kinds pass on the stored text as it stands.
    case ErrorKind::InvalidOauthMessage:
    case ErrorKind::OAuthAuthenticationFailed:
    case ErrorKind::OAuthValidationError:
    case ErrorKind::OauthAuthzIdError:
    case ErrorKind::ApiError:
      return d.s;
    case ErrorKind::UserError:
      // The two prefixes add up, as in "User provided error: ErrorInfo: ERROR, 42601, syntax
      // error".
      return "User provided error: " + info_->text();
  }
  // Every enumerator returns above, so this is reached only if kind_ holds a value outside the
  // enum.
  return d.s;
}

// The pointer is borrowed from the shared detail and stays valid only while this error or a copy
// of it lives.
const ForeignError* HalvernError::source() const {
  const Detail& d = detail();
  if (kind_ == ErrorKind::IoError || kind_ == ErrorKind::ApiError) return d.wrapped.get();
  return nullptr;
}

ErrorInfo HalvernError::into_error_info() && {
  if (kind_ == ErrorKind::UserError) {
    // The handle may be shared by copies of this error: copy out.
    return *info_;
  }
  // Every other kind gets its severity and SQLSTATE from the table.
  const KindEntry& e = entry(kind_);
  if (kind_ == ErrorKind::InvalidElementCount) {
    // The client is told what PostgreSQL tells it; the counts say where.
    ErrorInfo info(std::string(e.severity), std::string(e.sqlstate),
                   std::string(kInsufficientData));
    // The message is the fixed wording, so the text with the counts moves to the detail field.
    info.detail = text();
    return info;
  }
  // For portal_not_found("p1") this gives ERROR, 34000 and the message portal "p1" does not exist.
  return ErrorInfo(std::string(e.severity), std::string(e.sqlstate), text());
}

}  // namespace halvern::error
