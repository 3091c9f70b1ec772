// Planner errors from libpg_query: parse failures, node descriptions and
// identifier positions, and the scanner they share with identifier quoting.
#include "morvalen_pgplan/parse_errors.h"

#include <pg_query/pg_query.pb-c.h>

#include <string>

#include "pg_scan.h"

namespace morvalen_pgplan {
namespace {

// SQL text goes to pg_query_scan as a NUL-terminated copy, and read_scan and read_token decode the
// bytes that come back through a bounds-checked WireReader. identifier_position builds on
// scan_sql: it compares the normalised form of identifier tokens with the wanted name and turns
// the byte offset of the first match into a character position. A failed scan and an absent name
// both come back as nullopt. Nothing is kept between calls.
constexpr std::string_view kFunctionPrefix = "function ";
constexpr std::string_view kFunctionSuffix = "()";
constexpr std::string_view kUnknownNode = "?";

// "a_expr" -> "AExpr": the node union's field name in UpperCamelCase.
std::string upper_camel(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  bool up = true;
  for (char c : field) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    up = false;
  }
  return out;
}

// UTF-8 bytes after the first of a character have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80, while
// 'a' (0x61) gives 0x40.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Quoted text keeps its case and loses the outer quotes, so "My""Col" gives My"Col; unquoted text
// has only its ASCII letters lowered, so MyCol gives mycol.
std::string normalise_identifier(std::string_view text) {
  std::string out;
  if (text.size() > 1 && text.front() == '"' && text.back() == '"') {
    std::string_view inner = text.substr(1, text.size() - 2);
    for (size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
    }
    return out;
  }
  out.assign(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

namespace {

// The scanner's tokens come as protobuf bytes: a ScanResult whose field 2
// repeats ScanToken messages (start 1, end 2, token 4, keyword kind 5, all
// varints). They are read here directly; the generic unpacking would cost
// more than the scan.
class WireReader {
 public:
  WireReader(const uint8_t* at, const uint8_t* end) : at_(at), end_(end) {}
  bool done() const { return at_ == end_; }

  std::optional<uint64_t> varint() {
    uint64_t v = 0;
    // Seven bits a byte, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300. The shift bound
    // ends the loop after ten bytes, so an overlong varint fails just as a cut-off one does.
    for (unsigned shift = 0; shift < 64 && at_ != end_; shift += 7) {
      const uint8_t b = *at_++;
      v |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }

  // Skips a field of wire type `wire`; false on bytes that end early.
  bool skip(uint64_t wire) {
    switch (wire) {
      case 0:
        return varint().has_value();
      case 1:
        return advance(8);
      case 2: {
        auto n = varint();
        return n && advance(*n);
      }
      case 5:
        return advance(4);
      default:
        return false;
    }
  }

  // The next `n` bytes as a reader of their own.
  std::optional<WireReader> sub(uint64_t n) {
    const uint8_t* start = at_;
    if (!advance(n)) return std::nullopt;
    return WireReader(start, at_);
  }

 private:
  bool advance(uint64_t n) {
    // Comparing with the bytes left before moving keeps at_ from passing end_, however large a
    // length the data claims.
    if (n > static_cast<uint64_t>(end_ - at_)) return false;
    at_ += n;
    return true;
  }

  const uint8_t* at_;
  const uint8_t* end_;
};

std::optional<ScanToken> read_token(WireReader r) {
  ScanToken t;
  // Proto3 leaves zero values off the wire, so a token at offset 0 has no start field and keeps
  // the value ScanToken began with.
  while (!r.done()) {
    auto tag = r.varint();
    if (!tag) return std::nullopt;
    // The low three bits are the wire type, the rest the field number: tag 0x12 (18) is field 2,
    // wire type 2.
    const uint64_t field = *tag >> 3, wire = *tag & 7;
    if (wire != 0) {
      if (!r.skip(wire)) return std::nullopt;
      continue;
    }
    auto v = r.varint();
    if (!v) return std::nullopt;
    // A negative int32 travels sign-extended to 64 bits; keeping the low 32 restores it.
    const auto value = static_cast<int32_t>(static_cast<uint32_t>(*v));
    switch (field) {
      case 1:
        t.start = value;
        break;
      case 2:
        t.end = value;
        break;
      case 4:
        t.token = value;
        break;
      case 5:
        t.keyword = static_cast<KeywordKind>(value);
        break;
      default:
        break;
    }
  }
  return t;
}

std::optional<std::vector<ScanToken>> read_scan(const uint8_t* data, size_t len) {
  std::vector<ScanToken> out;
  WireReader r(data, data + len);
  while (!r.done()) {
    auto tag = r.varint();
    if (!tag) return std::nullopt;
    const uint64_t field = *tag >> 3, wire = *tag & 7;
    if (field != 2 || wire != 2) {
      if (!r.skip(wire)) return std::nullopt;
      continue;
    }
    auto n = r.varint();
    if (!n) return std::nullopt;
    auto body = r.sub(*n);
    if (!body) return std::nullopt;
    auto token = read_token(*body);
    if (!token) return std::nullopt;
    out.push_back(*token);
  }
  return out;
}

}  // namespace

std::optional<std::vector<ScanToken>> scan_sql(std::string_view sql) {
  // The C scanner stops at the first NUL, so text behind one would go unscanned without an error.
  if (sql.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(sql);
  PgQueryScanResult result = pg_query_scan(text.c_str());
  std::optional<std::vector<ScanToken>> out;
  if (result.error == nullptr)
    out = read_scan(reinterpret_cast<const uint8_t*>(result.pbuf.data), result.pbuf.len);
  // Freed on success and on error alike; by now read_scan has copied the tokens out of the buffer.
  pg_query_free_scan_result(result);
  return out;
}

Error parse_error(const PgQueryError& error) {
  return Error::parse(error.message != nullptr ? error.message : "");
}

Error parse_error(std::string_view description) { return Error::parse(std::string(description)); }

std::string disc(const PgQuery__Node& node) {
  if (node.node_case == PG_QUERY__NODE__NODE_FUNC_CALL) {
    std::string out(kFunctionPrefix);
    if (const PgQuery__FuncCall* call = node.func_call) {
      // Walks back from the last name part, so pg_catalog.now reads "function now()"; with no
      // usable part the result is "function ()".
      for (size_t i = call->n_funcname; i-- > 0;) {
        const PgQuery__Node* part = call->funcname[i];
        if (part != nullptr && part->node_case == PG_QUERY__NODE__NODE_STRING &&
            part->string != nullptr) {
          out += part->string->sval;
          break;
        }
      }
    }
    out += kFunctionSuffix;
    return out;
  }
  // The oneof case numbers are the field numbers of the node union.
  const ProtobufCFieldDescriptor* field = protobuf_c_message_descriptor_get_field(
      &pg_query__node__descriptor, static_cast<unsigned>(node.node_case));
  if (node.node_case == PG_QUERY__NODE__NODE__NOT_SET || field == nullptr) {
    return std::string(kUnknownNode);
  }
  return upper_camel(field->name);
}

// `name` must already be in normalised form, as it is compared as given.
std::optional<size_t> identifier_position(std::string_view sql, std::string_view name) {
  auto tokens = scan_sql(sql);
  if (!tokens) return std::nullopt;
  for (const ScanToken& t : *tokens) {
    if (t.token != kTokenIdent) continue;
    if (t.start < 0 || t.end < t.start || static_cast<size_t>(t.end) > sql.size()) {
      return std::nullopt;
    }
    const size_t start = static_cast<size_t>(t.start);
    const size_t end = static_cast<size_t>(t.end);
    // An offset inside a multi-byte character ends the whole search, since the slice and the count
    // below rely on character boundaries.
    if ((start < sql.size() && continuation(sql[start])) ||
        (end < sql.size() && continuation(sql[end]))) {
      return std::nullopt;
    }
    if (normalise_identifier(sql.substr(start, end - start)) != name) continue;
    size_t chars = 0;
    // Counts characters, not bytes, and the result is 1-based: in "SELECT é, b" the b starts at
    // byte 11 after 10 characters, so 11 is returned.
    for (size_t i = 0; i < start; ++i) chars += continuation(sql[i]) ? 0 : 1;
    return chars + 1;
  }
  return std::nullopt;
}

}  // namespace morvalen_pgplan
