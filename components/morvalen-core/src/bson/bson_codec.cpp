// Reading and writing the standard BSON bytes, and raw views over them.
//
// Every read is bounds-checked against the buffer it came from; malformed
// bytes give a BsonError and never read past the end.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <type_traits>

#include "morvalen_core/bson.h"

namespace morvalen_core {

static_assert(std::endian::native == std::endian::little,
              "the BSON codec assumes a little-endian host");

namespace {

template <typename T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

constexpr std::string_view kValuePastEnd = "value runs past the end of the document";

std::unexpected<BsonError> fail(std::string message) {
  return std::unexpected(BsonError{std::move(message)});
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // ASCII runs, most text, pass eight bytes at a time.
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      // A short ASCII tail ends here without going round again.
      while (p < end && *p < 0x80) ++p;
      continue;
    }
    int n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

namespace {

// Reads a NUL-terminated name at the start of `in`; sets `len` to its length
// without the terminator.
bool read_cstring(std::string_view in, size_t& len) {
  const void* nul = std::memchr(in.data(), 0, in.size());
  if (nul == nullptr) return false;
  len = static_cast<size_t>(static_cast<const char*>(nul) - in.data());
  return true;
}

// Reads a length-prefixed string (int32 length including the trailing NUL).
std::expected<std::string_view, BsonError> read_string(std::string_view in, size_t& used) {
  if (in.size() < 4) return fail("string length runs past the end of the document");
  int32_t len = load<int32_t>(in.data());
  if (len < 1 || static_cast<size_t>(len) > in.size() - 4) {
    return fail("invalid string length");
  }
  if (in[4 + static_cast<size_t>(len) - 1] != '\0') return fail("string is not NUL-terminated");
  std::string_view s = in.substr(4, static_cast<size_t>(len) - 1);
  if (!is_valid_utf8(s)) return fail("string is not valid UTF-8");
  used = 4 + static_cast<size_t>(len);
  return s;
}

// Size of an embedded document's bytes at the start of `in`, checking its
// length header and terminator (not its elements).
std::expected<size_t, BsonError> embedded_size(std::string_view in) {
  if (in.size() < 5) return fail("document length runs past the end of its parent");
  int32_t len = load<int32_t>(in.data());
  if (len < 5 || static_cast<size_t>(len) > in.size()) {
    return fail("invalid document length");
  }
  if (in[static_cast<size_t>(len) - 1] != '\0') return fail("document is not NUL-terminated");
  return static_cast<size_t>(len);
}

// Where parse_body puts what it reads: fields of a document, elements of
// an array, or nowhere (void) when it only checks the bytes.
template <typename Target>
std::expected<void, BsonError> parse_body(std::string_view doc, int depth, Target* out,
                                          size_t room = 0);

// Parses one value of `type` at the start of `in`; returns the bytes used.
// `place(arg)` builds the value, from what one of BsonValue's constructors
// takes, where it belongs and returns it; with nullptr for `place` the
// bytes are only checked. Values are built once, in place: no temporary
// is moved into the document and then destroyed.
template <typename Place>
std::expected<size_t, BsonError> parse_value(BsonType type, std::string_view in, int depth,
                                             Place&& place) {
  constexpr bool kBuild = !std::is_null_pointer_v<std::remove_cvref_t<Place>>;
  auto need = [&](size_t n) -> bool { return in.size() >= n; };
  switch (type) {
    case BsonType::kDouble:
      if (!need(8)) break;
      if constexpr (kBuild) place(load<double>(in.data()));
      return 8;
    case BsonType::kString:
    case BsonType::kJavaScript:
    case BsonType::kSymbol: {
      size_t used;
      auto s = read_string(in, used);
      if (!s) return std::unexpected(s.error());
      if constexpr (kBuild) {
        if (type == BsonType::kString) {
          place(*s);
        } else if (type == BsonType::kJavaScript) {
          place(BsonJavaScript{std::string(*s)});
        } else {
          place(BsonSymbol{std::string(*s)});
        }
      }
      return used;
    }
    case BsonType::kDocument:
    case BsonType::kArray: {
      if (depth >= kMaxBsonDepth) return fail("document nesting is too deep");
      auto size = embedded_size(in);
      if (!size) return std::unexpected(size.error());
      std::string_view sub = in.substr(0, *size);
      const std::expected<void, BsonError> r = [&] {
        if constexpr (kBuild) {
          // Built in place, inside the value that holds it.
          if (type == BsonType::kDocument) {
            return parse_body(sub, depth + 1,
                              &place(std::in_place_type<BsonDocument>).as_document());
          }
          return parse_body(sub, depth + 1, &place(std::in_place_type<BsonArray>).as_array());
        } else {
          return parse_body<void>(sub, depth + 1, nullptr);
        }
      }();
      if (!r) return std::unexpected(r.error());
      return *size;
    }
    case BsonType::kBinary: {
      if (!need(5)) break;
      int32_t len = load<int32_t>(in.data());
      if (len < 0 || static_cast<size_t>(len) > in.size() - 5) {
        return fail("invalid binary length");
      }
      auto subtype = static_cast<uint8_t>(in[4]);
      std::string_view bytes = in.substr(5, static_cast<size_t>(len));
      if (subtype == 0x02) {
        // The old binary subtype repeats the length inside the payload.
        if (len < 4 || load<int32_t>(bytes.data()) != len - 4) {
          return fail("invalid length in old binary subtype");
        }
      }
      if constexpr (kBuild) place(BsonBinary{subtype, std::string(bytes)});
      return 5 + static_cast<size_t>(len);
    }
    case BsonType::kUndefined:
      if constexpr (kBuild) place(BsonUndefined{});
      return 0;
    case BsonType::kObjectId:
      if (!need(12)) break;
      if constexpr (kBuild) {
        ObjectId oid;
        std::memcpy(oid.bytes.data(), in.data(), 12);
        place(oid);
      }
      return 12;
    case BsonType::kBoolean: {
      if (!need(1)) break;
      auto b = static_cast<uint8_t>(in[0]);
      if (b > 1) return fail("invalid boolean value");
      if constexpr (kBuild) place(b == 1);
      return 1;
    }
    case BsonType::kDateTime:
      if (!need(8)) break;
      if constexpr (kBuild) place(BsonDateTime{load<int64_t>(in.data())});
      return 8;
    case BsonType::kNull:
      if constexpr (kBuild) place(BsonNull{});
      return 0;
    case BsonType::kRegex: {
      size_t plen, olen;
      if (!read_cstring(in, plen)) return fail("regular expression pattern is not terminated");
      std::string_view pattern = in.substr(0, plen);
      std::string_view rest = in.substr(plen + 1);
      if (!read_cstring(rest, olen)) return fail("regular expression options are not terminated");
      std::string_view options = rest.substr(0, olen);
      if (!is_valid_utf8(pattern) || !is_valid_utf8(options)) {
        return fail("regular expression is not valid UTF-8");
      }
      if constexpr (kBuild) place(BsonRegex{std::string(pattern), std::string(options)});
      return plen + 1 + olen + 1;
    }
    case BsonType::kDbPointer: {
      size_t used;
      auto ns = read_string(in, used);
      if (!ns) return std::unexpected(ns.error());
      if (in.size() - used < 12) break;
      if constexpr (kBuild) {
        ObjectId oid;
        std::memcpy(oid.bytes.data(), in.data() + used, 12);
        place(BsonDbPointer{std::string(*ns), oid});
      }
      return used + 12;
    }
    case BsonType::kJavaScriptWithScope: {
      if (!need(4)) break;
      int32_t total = load<int32_t>(in.data());
      // int32 total, a string of at least 5 bytes, a document of at least 5.
      if (total < 14 || static_cast<size_t>(total) > in.size()) {
        return fail("invalid code with scope length");
      }
      std::string_view body = in.substr(4, static_cast<size_t>(total) - 4);
      size_t used;
      auto code = read_string(body, used);
      if (!code) return std::unexpected(code.error());
      std::string_view scope_bytes = body.substr(used);
      auto scope_size = embedded_size(scope_bytes);
      if (!scope_size) return std::unexpected(scope_size.error());
      if (*scope_size != scope_bytes.size()) return fail("code with scope length does not match");
      if (depth >= kMaxBsonDepth) return fail("document nesting is too deep");
      if constexpr (kBuild) {
        BsonCodeWithScope cws{std::string(*code), {}};
        auto r = parse_body(scope_bytes, depth + 1, &cws.scope);
        if (!r) return std::unexpected(r.error());
        place(std::move(cws));
      } else {
        auto r = parse_body<void>(scope_bytes, depth + 1, nullptr);
        if (!r) return std::unexpected(r.error());
      }
      return static_cast<size_t>(total);
    }
    case BsonType::kInt32:
      if (!need(4)) break;
      if constexpr (kBuild) place(load<int32_t>(in.data()));
      return 4;
    case BsonType::kTimestamp:
      if (!need(8)) break;
      if constexpr (kBuild) {
        place(BsonTimestamp{load<uint32_t>(in.data() + 4), load<uint32_t>(in.data())});
      }
      return 8;
    case BsonType::kInt64:
      if (!need(8)) break;
      if constexpr (kBuild) place(load<int64_t>(in.data()));
      return 8;
    case BsonType::kDecimal128:
      if (!need(16)) break;
      if constexpr (kBuild) {
        place(Decimal128{load<uint64_t>(in.data()), load<uint64_t>(in.data() + 8)});
      }
      return 16;
    case BsonType::kMinKey:
      if constexpr (kBuild) place(BsonMinKey{});
      return 0;
    case BsonType::kMaxKey:
      if constexpr (kBuild) place(BsonMaxKey{});
      return 0;
    default:
      return fail("unknown BSON type " + std::to_string(static_cast<int>(type)));
  }
  return fail(std::string(kValuePastEnd));
}

bool known_type(uint8_t t) { return (t >= 0x01 && t <= 0x13) || t == 0x7F || t == 0xFF; }

// The length of the NUL-terminated name at `p`, looking at no more than
// `room` bytes, eight at a time; none when no NUL is there. `ascii` tells
// whether every byte before the NUL is below 0x80.
[[gnu::always_inline]] inline std::optional<size_t> name_length(const char* p, size_t room,
                                                                bool& ascii) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  uint64_t high = 0;
  size_t i = 0;
  for (; room - i >= 8; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // The lowest flagged byte is the first zero byte (little-endian).
    const uint64_t zero = (w - kOnes) & ~w & kHighs;
    if (zero != 0) {
      const auto before = static_cast<unsigned>(std::countr_zero(zero)) / 8;
      if (before > 0) high |= w & (~uint64_t{0} >> (64 - 8 * before));
      ascii = (high & kHighs) == 0;
      return i + before;
    }
    high |= w;
  }
  for (; i < room; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == 0) {
      ascii = (high & kHighs) == 0;
      return i;
    }
    high |= c;
  }
  return std::nullopt;
}

// How many elements the body `rest` holds, counted up to the first one of
// an uncommon kind or with bad bytes: a hint for reserving room, so that
// the fields are not moved each time their vector grows. The parse that
// follows does every check.
size_t count_elements(std::string_view rest) {
  const char* p = rest.data();
  const char* const end = p + rest.size();
  size_t n = 0;
  while (p < end) {
    const auto type = static_cast<uint8_t>(*p);
    bool ascii = false;
    const auto name_len = name_length(p + 1, static_cast<size_t>(end - p - 1), ascii);
    if (!name_len) break;
    const char* const v = p + 1 + *name_len + 1;
    const auto avail = static_cast<size_t>(end - v);
    auto size = plain_value_size(type, v, avail);
    if (!size && static_cast<BsonType>(type) == BsonType::kBinary && avail >= 5) {
      // Binary values (session ids, hashes) are common in commands.
      const int32_t len = load<int32_t>(v);
      if (len >= 0 && static_cast<size_t>(len) <= avail - 5) size = 5 + static_cast<size_t>(len);
    }
    if (!size) break;
    ++n;
    p = v + *size;
  }
  return p < end ? n + 1 : n;
}

// Parses the elements of `doc` (whose header and terminator were checked)
// into `out`, with room for `room` more, or only checks them when Target
// is void.
template <typename Target>
std::expected<void, BsonError> parse_body(std::string_view doc, int depth, Target* out,
                                          size_t room) {
  std::string_view rest = doc.substr(4, doc.size() - 5);
  if constexpr (!std::is_void_v<Target>) out->reserve(count_elements(rest) + room);
  while (!rest.empty()) {
    auto t = static_cast<uint8_t>(rest[0]);
    if (t == 0) return fail("unexpected end of document before its length");
    if (!known_type(t)) return fail("unknown BSON type " + std::to_string(t));
    // Names are short and nearly always ASCII: one pass finds the end and
    // tells whether any byte needs the full UTF-8 check.
    bool ascii = false;
    const auto found = name_length(rest.data() + 1, rest.size() - 1, ascii);
    if (!found) return fail("field name is not terminated");
    const size_t name_len = *found;
    std::string_view name(rest.data() + 1, name_len);
    if (!ascii && !is_valid_utf8(name)) return fail("field name is not valid UTF-8");
    std::string_view value_bytes = rest.substr(1 + name_len + 1);
    auto type = static_cast<BsonType>(t);
    // Initialised, not assigned: the result is built once.
    const std::expected<size_t, BsonError> used = [&] {
      if constexpr (std::is_same_v<Target, BsonDocument>) {
        return parse_value(type, value_bytes, depth, [&](auto&& arg) -> BsonValue& {
          return out->emplace_back(name, std::forward<decltype(arg)>(arg));
        });
      } else if constexpr (std::is_same_v<Target, BsonArray>) {
        return parse_value(type, value_bytes, depth, [&](auto&& arg) -> BsonValue& {
          return out->emplace_back(std::forward<decltype(arg)>(arg));
        });
      } else {
        return parse_value(type, value_bytes, depth, nullptr);
      }
    }();
    if (!used) return std::unexpected(used.error());
    rest = value_bytes.substr(*used);
  }
  return {};
}

std::expected<std::string_view, BsonError> check_top(std::string_view bytes) {
  auto size = embedded_size(bytes);
  if (!size) return std::unexpected(size.error());
  if (*size != bytes.size()) return fail("document length does not match its bytes");
  return bytes;
}

// ---------------------------------------------------------------------------
// Writing

// Appends a fixed-width value in its little-endian byte order.
template <typename T>
void put(std::string& out, T v) {
  char buf[sizeof(T)];
  std::memcpy(buf, &v, sizeof(T));
  out.append(buf, sizeof(T));
}

void put_cstring(std::string& out, std::string_view s) {
  out.append(s);
  out.push_back('\0');
}
void put_string(std::string& out, std::string_view s) {
  put(out, static_cast<int32_t>(s.size() + 1));
  put_cstring(out, s);
}
void patch_length(std::string& out, size_t start) {
  auto len = static_cast<int32_t>(out.size() - start);
  std::memcpy(out.data() + start, &len, 4);
}

void append_value(std::string& out, BsonType type, const BsonValue& v);

// One element whose name is followed by its NUL terminator in memory, so
// that name and terminator go out in one copy.
void append_terminated(std::string& out, const char* name, size_t size, const BsonValue& v) {
  const BsonType type = v.type();
  out.push_back(static_cast<char>(type));
  out.append(name, size + 1);
  append_value(out, type, v);
}

void append_array(std::string& out, const BsonArray& arr) {
  size_t start = out.size();
  out.append(4, '\0');
  char key[24];
  for (size_t i = 0; i < arr.size(); ++i) {
    auto [end, ec] = std::to_chars(key, key + sizeof(key) - 1, i);
    *end = '\0';
    append_terminated(out, key, static_cast<size_t>(end - key), arr[i]);
  }
  out.push_back('\0');
  patch_length(out, start);
}

}  // namespace

void append_document(std::string& out, const BsonDocument& doc) {
  size_t start = out.size();
  out.append(4, '\0');
  for (const auto& [name, value] : doc) append_terminated(out, name.c_str(), name.size(), value);
  out.push_back('\0');
  patch_length(out, start);
}

void append_element(std::string& out, std::string_view name, const BsonValue& v) {
  const BsonType type = v.type();
  out.push_back(static_cast<char>(type));
  put_cstring(out, name);
  append_value(out, type, v);
}

namespace {

// The value bytes of an element of kind `type`, v's own.
void append_value(std::string& out, BsonType type, const BsonValue& v) {
  switch (type) {
    case BsonType::kDouble:
      put(out, v.as_double());
      break;
    case BsonType::kString:
      put_string(out, v.as_string());
      break;
    case BsonType::kJavaScript:
      put_string(out, v.as_javascript().code);
      break;
    case BsonType::kSymbol:
      put_string(out, v.as_symbol().value);
      break;
    case BsonType::kDocument:
      append_document(out, v.as_document());
      break;
    case BsonType::kArray:
      append_array(out, v.as_array());
      break;
    case BsonType::kBinary: {
      const auto& b = v.as_binary();
      put(out, static_cast<int32_t>(b.bytes.size()));
      out.push_back(static_cast<char>(b.subtype));
      out.append(b.bytes);
      break;
    }
    case BsonType::kObjectId: {
      const auto& oid = v.as_object_id();
      out.append(reinterpret_cast<const char*>(oid.bytes.data()), 12);
      break;
    }
    case BsonType::kBoolean:
      out.push_back(v.as_bool() ? '\1' : '\0');
      break;
    case BsonType::kDateTime:
      put(out, v.as_date_time().millis);
      break;
    case BsonType::kRegex: {
      // Option letters are written in alphabetical order, the canonical form.
      std::string options = v.as_regex().options;
      std::sort(options.begin(), options.end());
      put_cstring(out, v.as_regex().pattern);
      put_cstring(out, options);
      break;
    }
    case BsonType::kDbPointer: {
      put_string(out, v.as_db_pointer().ns);
      out.append(reinterpret_cast<const char*>(v.as_db_pointer().id.bytes.data()), 12);
      break;
    }
    case BsonType::kJavaScriptWithScope: {
      size_t start = out.size();
      out.append(4, '\0');
      put_string(out, v.as_code_with_scope().code);
      append_document(out, v.as_code_with_scope().scope);
      patch_length(out, start);
      break;
    }
    case BsonType::kInt32:
      put(out, v.as_int32());
      break;
    case BsonType::kTimestamp:
      put(out, v.as_timestamp().increment);
      put(out, v.as_timestamp().seconds);
      break;
    case BsonType::kInt64:
      put(out, v.as_int64());
      break;
    case BsonType::kDecimal128:
      put(out, v.as_decimal().low);
      put(out, v.as_decimal().high);
      break;
    case BsonType::kUndefined:
    case BsonType::kNull:
    case BsonType::kMinKey:
    case BsonType::kMaxKey:
      break;
  }
}

}  // namespace

std::string encode_document(const BsonDocument& doc) {
  std::string out;
  append_document(out, doc);
  return out;
}

std::expected<BsonDocument, BsonError> decode_document(std::string_view bytes, size_t room) {
  auto top = check_top(bytes);
  if (!top) return std::unexpected(top.error());
  BsonDocument doc;
  auto r = parse_body(*top, 0, &doc, room);
  if (!r) return std::unexpected(r.error());
  return doc;
}

std::expected<void, BsonError> validate_document(std::string_view bytes) {
  auto top = check_top(bytes);
  if (!top) return std::unexpected(top.error());
  return parse_body<void>(*top, 0, nullptr);
}

// ---------------------------------------------------------------------------
// Raw views

std::expected<RawDocument, BsonError> RawDocument::from(std::string_view bytes) {
  // A header that gives the exact size and a final NUL, what every stored
  // document has, is taken in line; anything else words its error below.
  if (bytes.size() >= 5 && bytes.back() == '\0' &&
      static_cast<int64_t>(load<int32_t>(bytes.data())) == static_cast<int64_t>(bytes.size())) {
    return RawDocument(bytes);
  }
  auto top = check_top(bytes);
  if (!top) return std::unexpected(top.error());
  return RawDocument(*top);
}

RawDocument::Iterator::Iterator(const RawDocument& doc) {
  if (doc.bytes_.size() >= 5) rest_ = doc.bytes_.substr(4, doc.bytes_.size() - 5);
}

namespace {
// Size of a value without decoding it: lengths and terminators are checked,
// nested contents are not.
std::expected<size_t, BsonError> shallow_value_size(BsonType type, std::string_view in) {
  if (auto plain = plain_value_size(static_cast<uint8_t>(type), in.data(), in.size())) {
    return *plain;
  }
  // What is left of the common kinds is malformed: the cases below and the
  // full check word its error.
  switch (type) {
    case BsonType::kDocument:
    case BsonType::kArray:
      return embedded_size(in);
    case BsonType::kString:
    case BsonType::kJavaScript:
    case BsonType::kSymbol: {
      if (in.size() < 4) return fail(std::string(kValuePastEnd));
      int32_t len = load<int32_t>(in.data());
      if (len < 1 || static_cast<size_t>(len) > in.size() - 4 ||
          in[4 + static_cast<size_t>(len) - 1] != '\0') {
        return fail("invalid string length");
      }
      return 4 + static_cast<size_t>(len);
    }
    case BsonType::kJavaScriptWithScope: {
      if (in.size() < 4) return fail(std::string(kValuePastEnd));
      int32_t total = load<int32_t>(in.data());
      if (total < 14 || static_cast<size_t>(total) > in.size()) {
        return fail("invalid code with scope length");
      }
      return static_cast<size_t>(total);
    }
    case BsonType::kMinKey:
    case BsonType::kMaxKey:
      return 0;
    default:
      break;
  }
  // The other kinds, and a fixed-size value cut short, which words its
  // error the way the full check does.
  return parse_value(type, in, 0, nullptr);
}

// The OR of `n` bytes at `p`, eight at a time: its top bits tell whether
// any byte is outside ASCII.
uint64_t or_bytes(const char* p, size_t n) {
  uint64_t acc = 0;
  uint64_t w;
  if (n < 8) {
    for (; n > 0; ++p, --n) acc |= static_cast<unsigned char>(*p);
    return acc;
  }
  // The last eight bytes, which may overlap the words before them.
  std::memcpy(&w, p + n - 8, 8);
  acc = w;
  for (; n >= 8; p += 8, n -= 8) {
    std::memcpy(&w, p, 8);
    acc |= w;
  }
  return acc;
}

// The length of the NUL-terminated name at the start of `in`. Field names
// are short: a plain loop beats a library call.
bool read_name(std::string_view in, size_t& len) {
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\0') {
      len = i;
      return true;
    }
  }
  return false;
}

}  // namespace

bool plainly_valid_document(std::string_view bytes) {
  const size_t size = bytes.size();
  if (size < 5 || bytes[size - 1] != '\0' || load<uint32_t>(bytes.data()) != size) return false;
  // The elements lie between the header and the final 0, which no value
  // may reach into.
  const char* p = bytes.data() + 4;
  const char* const end = bytes.data() + size - 1;
  while (p < end) {
    const auto type = static_cast<uint8_t>(*p++);
    switch (static_cast<BsonType>(type)) {
      case BsonType::kDecimal128:
      case BsonType::kDocument:
      case BsonType::kArray:
        return false;
      default:
        break;
    }
    bool ascii = false;
    const auto name_len = name_length(p, static_cast<size_t>(end - p), ascii);
    if (!name_len || !ascii) return false;
    const char* const v = p + *name_len + 1;
    const auto used = plain_value_size(type, v, static_cast<size_t>(end - v));
    if (!used) return false;
    if (static_cast<BsonType>(type) == BsonType::kString &&
        (or_bytes(v + 4, *used - 5) & 0x8080808080808080ULL) != 0) {
      return false;
    }
    p = v + *used;
  }
  return true;
}

bool RawDocument::Iterator::next(RawElement& out) {
  if (rest_.empty() || error_) return false;
  auto t = static_cast<uint8_t>(rest_[0]);
  if (t == 0) {
    error_ = BsonError{"unexpected end of document before its length"};
    return false;
  }
  if (!known_type(t)) {
    error_ = BsonError{"unknown BSON type " + std::to_string(t)};
    return false;
  }
  size_t name_len;
  if (!read_name(rest_.substr(1), name_len)) {
    error_ = BsonError{"field name is not terminated"};
    return false;
  }
  const char* const v = rest_.data() + 1 + name_len + 1;
  const size_t avail = rest_.size() - (1 + name_len + 1);
  auto type = static_cast<BsonType>(t);
  // The common kinds are sized in line; the rest, and anything malformed,
  // take the full check that words the error.
  size_t size;
  if (auto plain = plain_value_size(t, v, avail)) {
    size = *plain;
  } else {
    auto checked = shallow_value_size(type, std::string_view(v, avail));
    if (!checked) {
      error_ = checked.error();
      return false;
    }
    size = *checked;
  }
  out.type = type;
  out.name = std::string_view(rest_.data() + 1, name_len);
  out.value = std::string_view(v, size);
  rest_ = std::string_view(v + size, avail - size);
  return true;
}

namespace {

constexpr uint64_t kLowBytes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The eight bytes at `p` as a little-endian word.
uint64_t load_word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

// A wanted field name as the first bytes of a word, its NUL included, for
// names of at most seven bytes: a stored name is that name exactly when
// its first bytes, NUL included, equal these.
struct NameWord {
  uint64_t bytes = 0;
  uint64_t mask = 0;  // zero when the name does not fit (or holds a NUL)
};

NameWord name_word(std::string_view name) {
  NameWord w;
  if (name.size() >= 8) return w;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == 0) return NameWord{};
    w.bytes |= static_cast<uint64_t>(c) << (8 * i);
  }
  w.mask = name.size() == 7 ? ~uint64_t{0} : (uint64_t{1} << (8 * (name.size() + 1))) - 1;
  return w;
}

// How the tight pass sizes a value of each kind: a fixed width (0 to 16
// bytes), a length-prefixed string, an embedded document, a boolean, or
// not at all (the iterator's full check takes over).
constexpr uint8_t kSizeString = 0x40;
constexpr uint8_t kSizeEmbedded = 0x41;
constexpr uint8_t kSizeBoolean = 0x42;
constexpr uint8_t kSizeNone = 0x80;

constexpr std::array<uint8_t, 256> kSizeClass = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kSizeNone);
  t[static_cast<uint8_t>(BsonType::kDouble)] = 8;
  t[static_cast<uint8_t>(BsonType::kDateTime)] = 8;
  t[static_cast<uint8_t>(BsonType::kTimestamp)] = 8;
  t[static_cast<uint8_t>(BsonType::kInt64)] = 8;
  t[static_cast<uint8_t>(BsonType::kInt32)] = 4;
  t[static_cast<uint8_t>(BsonType::kDecimal128)] = 16;
  t[static_cast<uint8_t>(BsonType::kObjectId)] = 12;
  t[static_cast<uint8_t>(BsonType::kNull)] = 0;
  t[static_cast<uint8_t>(BsonType::kString)] = kSizeString;
  t[static_cast<uint8_t>(BsonType::kDocument)] = kSizeEmbedded;
  t[static_cast<uint8_t>(BsonType::kArray)] = kSizeEmbedded;
  t[static_cast<uint8_t>(BsonType::kBoolean)] = kSizeBoolean;
  return t;
}();

// plain_value_size by the table: the same answers, with the fixed widths,
// most elements, settled by one load and one compare.
[[gnu::always_inline]] inline std::optional<size_t> table_value_size(uint8_t type, const char* v,
                                                                     size_t avail) {
  const uint8_t cls = kSizeClass[type];
  if (cls <= 16) {
    if (avail < cls) return std::nullopt;
    return cls;
  }
  if (cls == kSizeString) {
    if (avail < 4) return std::nullopt;
    const int32_t len = load<int32_t>(v);
    if (len < 1 || static_cast<size_t>(len) > avail - 4 || v[4 + len - 1] != '\0') {
      return std::nullopt;
    }
    return 4 + static_cast<size_t>(len);
  }
  if (cls == kSizeEmbedded) {
    if (avail < 5) return std::nullopt;
    const int32_t len = load<int32_t>(v);
    if (len < 5 || static_cast<size_t>(len) > avail || v[len - 1] != '\0') return std::nullopt;
    return static_cast<size_t>(len);
  }
  if (cls == kSizeBoolean && avail >= 1 && static_cast<uint8_t>(v[0]) <= 1) return 1;
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<RawElement>, BsonError> RawDocument::find(std::string_view name) const {
  // A tight pass over elements of the common kinds, the usual lookup of a
  // filter or a sort. A name is read a word at a time: its end is the
  // word's first zero byte, and a short wanted name is compared in the same
  // word. The first element the pass cannot size (another kind, or bytes
  // out of order) hands the lookup to the iterator, which checks every
  // element and words the errors.
  if (bytes_.size() >= 5) {
    const char* p = bytes_.data() + 4;
    const char* const end = bytes_.data() + bytes_.size() - 1;
    const NameWord want = name_word(name);
    bool plain = true;
    while (p < end) {
      const auto type = static_cast<uint8_t>(*p);
      const char* const name_at = p + 1;
      size_t name_len = 0;
      bool same = false;
      bool sized = false;
      // The word may read the document's final NUL, never past it.
      if (end - name_at >= 7) {
        const uint64_t w = load_word(name_at);
        // The lowest byte flagged is the first zero byte (a borrow only
        // flags bytes above it).
        const uint64_t zero = (w - kLowBytes) & ~w & kHighBits;
        if (zero != 0) {
          name_len = static_cast<size_t>(std::countr_zero(zero)) / 8;
          same = want.mask != 0 && ((w ^ want.bytes) & want.mask) == 0;
          sized = true;
        }
      }
      if (!sized) {
        const char* z = name_at;
        while (z < end && *z != '\0') ++z;
        if (z >= end) {
          plain = false;
          break;
        }
        name_len = static_cast<size_t>(z - name_at);
      }
      const std::string_view here(name_at, name_len);
      if (!sized || want.mask == 0) same = here == name;
      const char* const v = name_at + name_len + 1;
      if (v > end) {
        plain = false;
        break;
      }
      const auto size = table_value_size(type, v, static_cast<size_t>(end - v));
      if (!size) {
        plain = false;
        break;
      }
      if (same) return RawElement{static_cast<BsonType>(type), here, std::string_view(v, *size)};
      p = v + *size;
    }
    if (plain) return std::nullopt;
  }
  Iterator it(*this);
  RawElement e;
  while (it.next(e)) {
    if (e.name == name) return e;
  }
  if (it.error()) return std::unexpected(*it.error());
  return std::nullopt;
}

std::expected<BsonValue, BsonError> RawElement::to_value() const {
  // The common fixed-width numbers are built where they lie; a value of the
  // wrong width takes the general parse, which reports it.
  switch (type) {
    case BsonType::kInt32:
      if (value.size() == 4) return BsonValue(as_int32());
      break;
    case BsonType::kInt64:
      if (value.size() == 8) return BsonValue(as_int64());
      break;
    case BsonType::kDouble:
      if (value.size() == 8) return BsonValue(as_double());
      break;
    default:
      break;
  }
  std::optional<BsonValue> v;
  auto used = parse_value(type, value, 0, [&](auto&& arg) -> BsonValue& {
    return v.emplace(std::forward<decltype(arg)>(arg));
  });
  if (!used) return std::unexpected(used.error());
  return std::move(*v);
}

double RawElement::as_double() const { return load<double>(value.data()); }
int32_t RawElement::as_int32() const { return load<int32_t>(value.data()); }
int64_t RawElement::as_int64() const { return load<int64_t>(value.data()); }
bool RawElement::as_bool() const { return value[0] != 0; }
std::string_view RawElement::as_string() const { return value.substr(4, value.size() - 5); }
RawDocument RawElement::as_document() const { return RawDocument(value); }

}  // namespace morvalen_core
