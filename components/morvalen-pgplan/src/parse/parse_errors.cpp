// Planner errors from libpg_query: parse failures, node descriptions and
// identifier positions, and the scanner they share with identifier quoting.
#include "morvalen_pgplan/parse_errors.h"

#include <pg_query/pg_query.pb-c.h>

#include <string>

#include "pg_scan.h"

namespace morvalen_pgplan {
namespace {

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

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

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

std::optional<std::vector<ScanToken>> scan_sql(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(sql);
  PgQueryScanResult result = pg_query_scan(text.c_str());
  std::optional<std::vector<ScanToken>> out;
  if (result.error == nullptr) {
    PgQuery__ScanResult* scan = pg_query__scan_result__unpack(
        nullptr, result.pbuf.len, reinterpret_cast<const uint8_t*>(result.pbuf.data));
    if (scan != nullptr) {
      out.emplace();
      out->reserve(scan->n_tokens);
      for (size_t i = 0; i < scan->n_tokens; ++i) {
        const PgQuery__ScanToken* t = scan->tokens[i];
        out->push_back(ScanToken{t->start, t->end, static_cast<int>(t->token),
                                 static_cast<KeywordKind>(t->keyword_kind)});
      }
      pg_query__scan_result__free_unpacked(scan, nullptr);
    }
  }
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
    if ((start < sql.size() && continuation(sql[start])) ||
        (end < sql.size() && continuation(sql[end]))) {
      return std::nullopt;
    }
    if (normalise_identifier(sql.substr(start, end - start)) != name) continue;
    size_t chars = 0;
    for (size_t i = 0; i < start; ++i) chars += continuation(sql[i]) ? 0 : 1;
    return chars + 1;
  }
  return std::nullopt;
}

}  // namespace morvalen_pgplan
