// The protocol layer's error and the error information that an ErrorResponse
// or a NoticeResponse carries.
//
// Every fallible call of halvern returns Result<T> = std::expected<T,
// HalvernError>. A HalvernError converts into ErrorInfo (severity, SQLSTATE,
// message); ErrorInfo lists its fields in the order the wire wants them.
// The SQL side reports its own errors as the kind UserError, which carries
// ready-made ErrorInfo.
//
// Thread safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace halvern::error {

inline constexpr std::string_view kSeverityFatal = "FATAL";
inline constexpr std::string_view kSeverityError = "ERROR";

// Fields of an ErrorResponse or NoticeResponse. Texts are copied as given;
// a NUL inside one is cut when the message is written.
struct ErrorInfo {
  std::string severity;
  std::string code;
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> hint;
  std::optional<std::string> position;
  std::optional<std::string> internal_position;
  std::optional<std::string> internal_query;
  std::optional<std::string> where_context;
  std::optional<std::string> file_name;
  std::optional<size_t> line;
  std::optional<std::string> routine;
  std::optional<std::string> severity_nonlocalized;
  std::optional<std::string> schema;
  std::optional<std::string> table;
  std::optional<std::string> column;
  std::optional<std::string> datatype;
  std::optional<std::string> constraint;

  ErrorInfo() = default;
  ErrorInfo(std::string severity, std::string code, std::string message)
      : severity(std::move(severity)), code(std::move(code)), message(std::move(message)) {}

  // (field type byte, text) pairs: S, V, C, M always, then the present
  // optional fields in the order D H P p q W F L R s t c d n.
  std::vector<std::pair<char, std::string>> into_fields() &&;

  // "ErrorInfo: " severity ", " code ", " message.
  std::string text() const;

  // True when the severity text is exactly "FATAL": the connection's sending
  // side is shut down after the error is sent.
  bool is_fatal() const { return severity == kSeverityFatal; }

  friend bool operator==(const ErrorInfo&, const ErrorInfo&) = default;
};

// An error from outside the protocol layer (a value that failed to decode, a
// failed call of the SQL side), kept as its text and its own cause, if any.
struct ForeignError {
  std::string text;
  std::shared_ptr<const ForeignError> cause;
};

// Kinds in their declared order.
enum class ErrorKind : uint8_t {
  UnsupportedProtocolVersion,
  InvalidCancelRequest,
  InvalidSecretKey,
  InvalidMessageType,
  MessageTooLarge,
  InvalidElementCount,
  InvalidTargetType,
  InvalidTransactionStatus,
  InvalidSSLRequestMessage,
  InvalidGssEncRequestMessage,
  InvalidStartupMessage,
  InvalidAuthenticationMessageCode,
  FailedToCoercePasswordMessage,
  InvalidSASLState,
  UnsupportedSASLAuthMethod,
  IoError,
  PortalNotFound,
  PortalNotStarted,
  StatementNotFound,
  ParameterIndexOutOfBound,
  InvalidCoreTypeForParameter,
  FailedToParseParameter,
  InvalidScramMessage,
  InvalidPassword,
  UnsupportedCertificateSignatureAlgorithm,
  UserNameRequired,
  NotReadyForQuery,
  QueryCanceled,
  InvalidOptionValue,
  InvalidOauthMessage,
  OAuthAuthenticationFailed,
  OAuthValidationError,
  OauthAuthzIdError,
  ApiError,
  UserError,
};

inline constexpr size_t kErrorKindCount = 35;

class HalvernError {
 public:
  static HalvernError unsupported_protocol_version(uint16_t major, uint16_t minor);
  static HalvernError invalid_cancel_request();
  static HalvernError invalid_secret_key();
  static HalvernError invalid_message_type(uint8_t type_byte);
  static HalvernError message_too_large(size_t limit, size_t length);
  static HalvernError invalid_element_count(size_t count, size_t needed, size_t left);
  static HalvernError invalid_target_type(uint8_t target);
  static HalvernError invalid_transaction_status(uint8_t status);
  static HalvernError invalid_ssl_request_message();
  static HalvernError invalid_gss_enc_request_message();
  static HalvernError invalid_startup_message();
  static HalvernError invalid_authentication_message_code(int32_t code);
  static HalvernError failed_to_coerce_password_message();
  static HalvernError invalid_sasl_state();
  static HalvernError unsupported_sasl_auth_method(std::string mechanism);
  // An I/O failure: its text is `text`, or the code's own message when empty.
  // `cause` is what the failure carries (for a codec failure, the protocol
  // error that stopped the write).
  static HalvernError io_error(std::error_code code, std::string text = {},
                               std::shared_ptr<const ForeignError> cause = nullptr);
  static HalvernError portal_not_found(std::string name);
  static HalvernError portal_not_started();
  static HalvernError statement_not_found(std::string name);
  static HalvernError parameter_index_out_of_bound(size_t index);
  static HalvernError invalid_core_type_for_parameter(std::string type_name);
  static HalvernError failed_to_parse_parameter(ForeignError cause);
  static HalvernError invalid_scram_message(std::string text);
  static HalvernError invalid_password(std::string user);
  static HalvernError unsupported_certificate_signature_algorithm();
  static HalvernError user_name_required();
  static HalvernError not_ready_for_query();
  static HalvernError query_canceled();
  static HalvernError invalid_option_value(std::string text);
  static HalvernError invalid_oauth_message(std::string text);
  static HalvernError oauth_authentication_failed(std::string text);
  static HalvernError oauth_validation_error(std::string text);
  static HalvernError oauth_authz_id_error(std::string text);
  static HalvernError api_error(ForeignError wrapped);
  static HalvernError user_error(ErrorInfo info);

  ErrorKind kind() const { return kind_; }
  // The error's own text, as the Display form reads.
  std::string text() const;
  // The underlying cause: for IoError and ApiError the wrapped error's own
  // cause; every other kind has none.
  const ForeignError* source() const;
  // The operating-system code of an IoError (empty for other kinds).
  std::error_code io_code() const { return detail_ ? detail_->io_code : std::error_code{}; }
  // The information a UserError carries (null for other kinds).
  const ErrorInfo* user_info() const { return info_.get(); }

  // Severity and SQLSTATE of the kind, the text as the message; a UserError
  // gives its information unchanged.
  ErrorInfo into_error_info() &&;

  HalvernError(const HalvernError&) = default;
  HalvernError(HalvernError&&) noexcept = default;
  HalvernError& operator=(const HalvernError&) = default;
  HalvernError& operator=(HalvernError&&) noexcept = default;

 private:
  // What a kind other than UserError carries, filled once by its named
  // constructor and shared, never changed, by the copies.
  struct Detail {
    uint64_t n1 = 0, n2 = 0, n3 = 0;  // numbers and bytes the kind carries
    int64_t signed_code = 0;          // the authentication code
    std::string s;                    // a name or text the kind carries
    std::shared_ptr<const ForeignError> wrapped;
    std::error_code io_code;
  };

  explicit HalvernError(ErrorKind kind) : kind_(kind) {}
  // The detail being filled by a named constructor.
  Detail& fill();
  const Detail& detail() const;

  // An error is a few words wide: every coroutine of the protocol loop
  // keeps a Result for each of its awaits in its frame, and frames small
  // enough are recycled by the runtime instead of allocated per message.
  ErrorKind kind_;
  std::shared_ptr<const ErrorInfo> info_;
  std::shared_ptr<Detail> detail_;
};

// The kind's name as declared above ("MessageTooLarge").
std::string_view error_kind_name(ErrorKind kind);

template <typename T>
using Result = std::expected<T, HalvernError>;

}  // namespace halvern::error

namespace halvern {
using error::HalvernError;
using error::Result;
}  // namespace halvern
