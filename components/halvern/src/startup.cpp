// Start-up, cancel and authentication messages.
#include "halvern/messages/startup.h"

namespace halvern::messages::startup {

// ---- SecretKey ----

Bytes SecretKey::to_bytes() const {
  // A byte key comes back as held. The integer form becomes four bytes, most significant first, so
  // -2 gives FF FF FF FE.
  if (const auto* key = std::get_if<Bytes>(&key_)) return *key;
  const auto v = static_cast<uint32_t>(std::get<int32_t>(key_));
  const uint8_t be[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                         static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return Bytes::copy_from(std::span<const uint8_t>(be, 4));
}

Result<SecretKey> SecretKey::decode(codec::BodyReader& reader, size_t key_length,
                                    const DecodeContext& ctx) {
  // The declared length is checked for both key forms before any byte is read, so a bad length
  // fails without moving the reader.
  if (key_length < kMinSecretKeyLength || key_length > kMaxSecretKeyLength) {
    return std::unexpected(HalvernError::invalid_secret_key());
  }
  // Under 3.0 the key is one int32. Otherwise it stays raw bytes, even when there are just four of
  // them.
  if (ctx.protocol_version == ProtocolVersion::V3_0) {
    auto key = reader.read_i32();
    if (!key) return std::unexpected(std::move(key.error()));
    return SecretKey(*key);
  }
  auto key = reader.read_bytes(key_length);
  if (!key) return std::unexpected(std::move(key.error()));
  return SecretKey(std::move(*key));
}

// ---- Startup ----

Result<Startup> Startup::decode_body(codec::BodyReader& reader, size_t length,
                                     const DecodeContext&) {
  // Nine bytes at least: the length word, the version and one NUL.
  if (length <= 8) return std::unexpected(HalvernError::invalid_startup_message());
  Startup startup;
  auto major = reader.read_u16();
  auto minor = reader.read_u16();
  // The failed reads must be ruled out before major is dereferenced. Any minor version passes and
  // is kept.
  if (!major || !minor || *major != 3) {
    return std::unexpected(HalvernError::invalid_startup_message());
  }
  startup.protocol_major = *major;
  startup.protocol_minor = *minor;
  // Name and value pairs up to an empty name (or a name without its NUL);
  // an absent value is the empty text.
  while (std::optional<std::string> name = codec::get_cstring(reader)) {
    // An empty value also reads as absent, yet its NUL is consumed, so the next name still starts
    // in the right place. A repeated name keeps its last value.
    std::string value = codec::get_cstring(reader).value_or(std::string());
    startup.parameters.insert_or_assign(std::move(*name), std::move(value));
  }
  return startup;
}

// ---- PasswordMessageFamily ----

Result<PasswordMessageFamily> PasswordMessageFamily::decode_body(codec::BodyReader& reader,
                                                                 const DecodeContext&) {
  // The body stays raw because password, SASL and GSS replies share one type byte, and the
  // exchange in progress tells them apart.
  return PasswordMessageFamily{reader.read_rest()};
}

// ---- Authentication ----

size_t Authentication::body_length() const {
  // Each case must add up to exactly what encode_body writes for the same code.
  switch (code) {
    case kMd5Password:
      return 4 + salt.size();
    case kSasl: {
      // Four bytes for the code and one for the NUL that ends the list. SCRAM-SHA-256 alone adds
      // 13 + 1, a body of 19 bytes.
      size_t n = 4 + 1;
      for (const auto& m : mechanisms) n += cstring_length(m);
      return n;
    }
    case kSaslContinue:
    case kSaslFinal:
      return 4 + data.size();
    default:
      return 4;
  }
}

void Authentication::encode_body(WriteBuffer& buf) const {
  buf.put_i32(code);
  switch (code) {
    case kMd5Password:
      buf.put_bytes(salt);
      break;
    case kSasl:
      for (const auto& m : mechanisms) buf.put_cstring(m);
      buf.put_u8(0);
      break;
    case kSaslContinue:
    case kSaslFinal:
      buf.put_bytes(data);
      break;
    default:
      break;
  }
}

// ---- BackendKeyData ----

Result<void> BackendKeyData::validate() const {
  // A byte key built directly has not been through the range check in decode, so it is checked
  // here. The integer form is four bytes by nature.
  if (const auto* key = std::get_if<Bytes>(&secret_key.key_)) {
    if (key->size() < kMinSecretKeyLength || key->size() > kMaxSecretKeyLength) {
      return std::unexpected(HalvernError::invalid_secret_key());
    }
  }
  return {};
}

size_t BackendKeyData::body_length() const {
  const auto* key = std::get_if<Bytes>(&secret_key.key_);
  return 4 + (key ? key->size() : 4);
}

void BackendKeyData::encode_body(WriteBuffer& buf) const {
  buf.put_i32(pid);
  // No length goes before the key; the peer derives it from the frame length.
  if (const auto* key = std::get_if<Bytes>(&secret_key.key_)) {
    buf.put_bytes(key->span());
  } else {
    buf.put_i32(std::get<int32_t>(secret_key.key_));
  }
}

// ---- NegotiateProtocolVersion ----

size_t NegotiateProtocolVersion::body_length() const {
  size_t n = 8;
  for (const auto& o : unsupported_options) n += cstring_length(o);
  return n;
}

void NegotiateProtocolVersion::encode_body(WriteBuffer& buf) const {
  buf.put_i32(newest_minor_protocol);
  // The count tells the peer where the names stop, so no closing NUL follows, unlike the SASL
  // list.
  buf.put_i32(static_cast<int32_t>(unsupported_options.size()));
  for (const auto& o : unsupported_options) buf.put_cstring(o);
}

}  // namespace halvern::messages::startup

namespace halvern::messages::cancel {

Result<CancelRequest> CancelRequest::decode_body(codec::BodyReader& reader, size_t length,
                                                 const DecodeContext& ctx) {
  // The length covers the whole packet: length word, request code and pid at four bytes each, then
  // a key of at least four. The check also keeps length - 12 from wrapping below; a 44-byte packet
  // leaves a 32-byte key.
  if (length < 16) return std::unexpected(HalvernError::invalid_cancel_request());
  reader.skip(4);  // the request code, already looked at
  auto pid = reader.read_i32();
  if (!pid) return std::unexpected(std::move(pid.error()));
  auto key = startup::SecretKey::decode(reader, length - 12, ctx);
  if (!key) return std::unexpected(std::move(key.error()));
  return CancelRequest{*pid, std::move(*key)};
}

}  // namespace halvern::messages::cancel
