// Start-up, negotiation, cancel and authentication messages.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "halvern/messages/codec.h"
#include "halvern/messages/message.h"

namespace halvern::messages::startup {

inline constexpr int32_t kSslRequestCode = 80877103;
inline constexpr int32_t kGssEncRequestCode = 80877104;
inline constexpr int32_t kCancelRequestCode = 80877102;
inline constexpr size_t kMinSecretKeyLength = 4;
inline constexpr size_t kMaxSecretKeyLength = 256;

// The key a client quotes in a CancelRequest: a 32-bit integer under
// protocol 3.0, a byte string of 4 to 256 bytes under 3.2.
class SecretKey {
 public:
  SecretKey() : key_(int32_t{0}) {}
  explicit SecretKey(int32_t key) : key_(key) {}
  explicit SecretKey(Bytes key) : key_(std::move(key)) {}

  bool is_integer() const { return std::holds_alternative<int32_t>(key_); }
  // The integer as 4 bytes, most significant first, or the byte string
  // itself (shared, not copied).
  Bytes to_bytes() const;

  // Reads a key of `key_length` bytes from a CancelRequest body: the bytes
  // under 3.2, one big-endian Int32 under 3.0. A length outside [4, 256]
  // fails with InvalidSecretKey.
  static Result<SecretKey> decode(codec::BodyReader& reader, size_t key_length,
                                  const DecodeContext& ctx);

  friend bool operator==(const SecretKey&, const SecretKey&) = default;

 private:
  friend struct BackendKeyData;
  std::variant<int32_t, Bytes> key_;
};

// What 8 bytes read while negotiating turned out to be. None leaves them in
// the buffer: they are a start-up packet or a CancelRequest.
struct NegotiationRequest {
  enum class Which : uint8_t { Ssl, GssEnc, None };
  Which which = Which::None;
  friend bool operator==(const NegotiationRequest&, const NegotiationRequest&) = default;
};

struct Startup {
  static constexpr size_t kMaxLength = kSmallMessageLimit;
  uint16_t protocol_major = 3;
  uint16_t protocol_minor = 0;
  // Name to value; a name given twice keeps the later value.
  std::map<std::string, std::string> parameters;

  // The body after the length word, `length` being the declared length.
  static Result<Startup> decode_body(codec::BodyReader& reader, size_t length,
                                     const DecodeContext& ctx);
};

// The body of a 'p' message, read by start-up as PasswordMessage,
// SASLInitialResponse or SASLResponse according to its step.
struct PasswordMessageFamily {
  static constexpr uint8_t kType = 'p';
  static constexpr size_t kMaxLength = kSmallMessageLimit;
  Bytes body;
  static Result<PasswordMessageFamily> decode_body(codec::BodyReader& reader,
                                                   const DecodeContext& ctx);
};

// ---- backend ----

// The one-byte answer to an SSLRequest: 'S' accept, 'N' refuse.
struct SslResponse {
  bool accept = false;
  uint8_t byte() const { return accept ? 'S' : 'N'; }
};

// The one-byte answer to a GSSENCRequest: 'G' accept, 'N' refuse.
struct GssEncResponse {
  bool accept = false;
  uint8_t byte() const { return accept ? 'G' : 'N'; }
};

struct Authentication {
  static constexpr uint8_t kType = 'R';
  static constexpr size_t kMaxLength = kBackendSmallLimit;
  static constexpr int32_t kOk = 0;
  static constexpr int32_t kKerberosV5 = 2;
  static constexpr int32_t kCleartextPassword = 3;
  static constexpr int32_t kMd5Password = 5;
  static constexpr int32_t kSasl = 10;
  static constexpr int32_t kSaslContinue = 11;
  static constexpr int32_t kSaslFinal = 12;

  int32_t code = kOk;
  std::string salt;                     // MD5Password: 4 bytes
  std::vector<std::string> mechanisms;  // SASL
  std::string data;                     // SASLContinue, SASLFinal

  static Authentication ok() { return with_code(kOk); }
  static Authentication kerberos_v5() { return with_code(kKerberosV5); }
  static Authentication cleartext_password() { return with_code(kCleartextPassword); }
  static Authentication md5_password(std::string salt4) {
    Authentication a = with_code(kMd5Password);
    a.salt = std::move(salt4);
    return a;
  }
  static Authentication sasl(std::vector<std::string> mechanisms) {
    Authentication a = with_code(kSasl);
    a.mechanisms = std::move(mechanisms);
    return a;
  }
  static Authentication sasl_continue(std::string data) {
    Authentication a = with_code(kSaslContinue);
    a.data = std::move(data);
    return a;
  }
  static Authentication sasl_final(std::string data) {
    Authentication a = with_code(kSaslFinal);
    a.data = std::move(data);
    return a;
  }
  static Authentication with_code(int32_t code) {
    Authentication a;
    a.code = code;
    return a;
  }

  size_t body_length() const;
  void encode_body(WriteBuffer& buf) const;
};

struct ParameterStatus {
  static constexpr uint8_t kType = 'S';
  static constexpr size_t kMaxLength = kBackendSmallLimit;
  std::string name;
  std::string value;
  size_t body_length() const { return cstring_length(name) + cstring_length(value); }
  void encode_body(WriteBuffer& buf) const {
    buf.put_cstring(name);
    buf.put_cstring(value);
  }
};

struct BackendKeyData {
  static constexpr uint8_t kType = 'K';
  static constexpr size_t kMaxLength = kBackendSmallLimit;
  int32_t pid = 0;
  SecretKey secret_key;
  // A byte-string key must hold 4 to 256 bytes.
  Result<void> validate() const;
  size_t body_length() const;
  void encode_body(WriteBuffer& buf) const;
};

struct NegotiateProtocolVersion {
  static constexpr uint8_t kType = 'v';
  static constexpr size_t kMaxLength = kBackendSmallLimit;
  int32_t newest_minor_protocol = 0;
  std::vector<std::string> unsupported_options;
  size_t body_length() const;
  void encode_body(WriteBuffer& buf) const;
};

}  // namespace halvern::messages::startup

namespace halvern::messages::cancel {

struct CancelRequest {
  static constexpr size_t kMaxLength = kSmallMessageLimit;
  int32_t pid = 0;
  startup::SecretKey secret_key;
  // The body after the length word, `length` being the declared length.
  static Result<CancelRequest> decode_body(codec::BodyReader& reader, size_t length,
                                           const DecodeContext& ctx);
};

}  // namespace halvern::messages::cancel
