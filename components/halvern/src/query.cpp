// Bodies of the simple and extended query messages.
//
// Every count is checked against the bytes left before its list is
// reserved, so a message that declares more elements than it carries fails
// without allocating for them.
#include "halvern/messages/query.h"

namespace halvern::messages {
namespace {

#define HALVERN_TRY(var, expr)                                                \
  auto var##_result = (expr);                                                 \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)

struct QueryText {
  std::string text;
  Bytes raw;
};

// An absent query (no NUL, or an empty one) is the empty text.
QueryText read_query(codec::BodyReader& reader) {
  std::optional<Bytes> raw = codec::get_cstring_raw(reader);
  if (!raw) return {};
  std::string text = codec::utf8_lossy(raw->view());
  return {std::move(text), std::move(*raw)};
}

Result<std::vector<int16_t>> read_codes(codec::BodyReader& reader) {
  HALVERN_TRY(count, reader.read_u16());
  if (auto ok = reader.check_count(count, 2); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<int16_t> codes;
  codes.reserve(count);
  for (size_t i = 0; i < count; ++i) codes.push_back(*reader.read_i16());
  return codes;
}

}  // namespace

namespace simplequery {

Result<Query> Query::decode_body(codec::BodyReader& reader, const DecodeContext&) {
  QueryText q = read_query(reader);
  return Query{std::move(q.text), std::move(q.raw)};
}

}  // namespace simplequery

namespace extendedquery {

Result<Parse> Parse::decode_body(codec::BodyReader& reader, const DecodeContext&) {
  Parse parse;
  parse.name = codec::get_cstring(reader);
  QueryText q = read_query(reader);
  parse.query = std::move(q.text);
  parse.raw_query = std::move(q.raw);
  HALVERN_TRY(count, reader.read_u16());
  if (auto ok = reader.check_count(count, 4); !ok) return std::unexpected(std::move(ok.error()));
  parse.type_oids.reserve(count);
  for (size_t i = 0; i < count; ++i) parse.type_oids.push_back(*reader.read_u32());
  return parse;
}

Result<Bind> Bind::decode_body(codec::BodyReader& reader, const DecodeContext&) {
  Bind bind;
  bind.portal_name = codec::get_cstring(reader);
  bind.statement_name = codec::get_cstring(reader);
  HALVERN_TRY(parameter_formats, read_codes(reader));
  bind.parameter_format_codes = std::move(parameter_formats);

  HALVERN_TRY(count, reader.read_u16());
  // Each value takes at least its 4-byte length.
  if (auto ok = reader.check_count(count, 4); !ok) return std::unexpected(std::move(ok.error()));
  bind.parameters.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    HALVERN_TRY(length, reader.read_i32());
    if (length < 0) {
      // Any negative length, not only -1, is NULL.
      bind.parameters.emplace_back(std::nullopt);
      continue;
    }
    HALVERN_TRY(value, reader.read_bytes(static_cast<size_t>(length)));
    bind.parameters.emplace_back(std::move(value));
  }

  HALVERN_TRY(result_formats, read_codes(reader));
  bind.result_format_codes = std::move(result_formats);
  return bind;
}

Result<Execute> Execute::decode_body(codec::BodyReader& reader, const DecodeContext&) {
  Execute execute;
  execute.name = codec::get_cstring(reader);
  HALVERN_TRY(max_rows, reader.read_i32());
  execute.max_rows = max_rows;
  return execute;
}

Result<Describe> Describe::decode_body(codec::BodyReader& reader, const DecodeContext&) {
  HALVERN_TRY(target, reader.read_u8());
  return Describe{target, codec::get_cstring(reader)};
}

Result<Close> Close::decode_body(codec::BodyReader& reader, const DecodeContext&) {
  HALVERN_TRY(target, reader.read_u8());
  return Close{target, codec::get_cstring(reader)};
}

}  // namespace extendedquery
}  // namespace halvern::messages

#undef HALVERN_TRY
