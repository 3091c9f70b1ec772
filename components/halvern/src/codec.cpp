// Bounded body reading, C strings and lossy UTF-8.
#include "halvern/messages/codec.h"

#include <algorithm>

namespace halvern::messages::codec {

Result<void> BodyReader::need(size_t n) const {
  if (remaining() < n) {
    return std::unexpected(HalvernError::invalid_element_count(1, n, remaining()));
  }
  return {};
}

Result<void> BodyReader::check_count(size_t count, size_t width) const {
  // count and width are at most 65535 and 4 here, so the product is exact.
  if (count * width > remaining()) {
    return std::unexpected(HalvernError::invalid_element_count(count, count * width, remaining()));
  }
  return {};
}

Result<uint8_t> BodyReader::read_u8() {
  if (auto ok = need(1); !ok) return std::unexpected(std::move(ok.error()));
  return body_.data()[pos_++];
}

Result<uint16_t> BodyReader::read_u16() {
  if (auto ok = need(2); !ok) return std::unexpected(std::move(ok.error()));
  const uint8_t* p = body_.data() + pos_;
  pos_ += 2;
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

Result<uint32_t> BodyReader::read_u32() {
  if (auto ok = need(4); !ok) return std::unexpected(std::move(ok.error()));
  const uint8_t* p = body_.data() + pos_;
  pos_ += 4;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

Result<int16_t> BodyReader::read_i16() {
  auto v = read_u16();
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<int16_t>(*v);
}

Result<int32_t> BodyReader::read_i32() {
  auto v = read_u32();
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<int32_t>(*v);
}

Result<Bytes> BodyReader::read_bytes(size_t n) {
  if (auto ok = need(n); !ok) return std::unexpected(std::move(ok.error()));
  Bytes out = body_.slice(pos_, n);
  pos_ += n;
  return out;
}

Bytes BodyReader::read_rest() {
  Bytes out = body_.slice(pos_, remaining());
  pos_ = body_.size();
  return out;
}

std::optional<Bytes> get_cstring_raw(BodyReader& reader) {
  const std::string_view rest = reader.rest();
  const size_t nul = rest.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  if (nul == 0) {
    reader.skip(1);
    return std::nullopt;
  }
  auto bytes = reader.read_bytes(nul);
  reader.skip(1);
  return std::move(*bytes);
}

std::optional<std::string> get_cstring(BodyReader& reader) {
  std::optional<Bytes> raw = get_cstring_raw(reader);
  if (!raw) return std::nullopt;
  return utf8_lossy(raw->view());
}

std::string utf8_lossy(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t lead = s[i];
    if (lead < 0x80) {
      // A run of ASCII, as most of a query text is, goes over whole.
      size_t end = i + 1;
      while (end < n && s[end] < 0x80) ++end;
      out.append(bytes.substr(i, end - i));
      i = end;
      continue;
    }
    // Width of the sequence and the range its second byte must fall in;
    // the tighter ranges exclude overlong forms, surrogates and values
    // above U+10FFFF.
    size_t width = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (width == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    size_t len = 1;
    while (len < width && i + len < n) {
      const uint8_t c = s[i + len];
      const bool ok = len == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++len;
    }
    if (len == width) {
      out.append(bytes.substr(i, width));
    } else {
      // The valid prefix of a broken sequence becomes one replacement; the
      // byte that broke it starts the next step.
      out.append(kReplacement);
    }
    i += len;
  }
  return out;
}

}  // namespace halvern::messages::codec
