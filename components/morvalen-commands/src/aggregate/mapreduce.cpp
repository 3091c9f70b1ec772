// mapReduce.
#include "morvalen_commands/mapreduce.h"

#include <fmt/format.h>

#include <array>

#include "morvalen_commands/util.h"
#include "morvalen_core/aggregate.h"

namespace morvalen_commands::mapreduce {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// Each fixed message covers one way a request can be turned down before or while counting; only
// the option message is built at run time, because it names the option.
constexpr std::string_view kNeedsCollection = "mapReduce requires a collection name";
constexpr std::string_view kInlineOnly =
    "mapReduce on this server only supports {out: {inline: 1}}";
constexpr std::string_view kUnsupportedShape =
    "mapReduce on this server only runs a count per field: map must call emit(this.<field>, 1) "
    "and reduce must return values.length";
constexpr std::string_view kCannotEvaluate = "mapReduce could not evaluate the map function";
// Options that would change the result of the count; refused, not ignored.
constexpr std::array<std::string_view, 4> kRefusedOptions = {"sort", "limit", "finalize", "scope"};

// Unicode white space, as UTF-8, at the front of `text`: its length or 0.
size_t white_space_at(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  // The length is in bytes, so one-byte characters give 1 and the wider ones below give their
  // UTF-8 length. Callers repeat the call until it gives 0, which removes a mixed run one
  // character at a time.
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  static constexpr std::array<std::string_view, 19> kWide = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (std::string_view w : kWide) {
    if (text.starts_with(w)) return w.size();
  }
  return 0;
}

// Skips white space, then consumes `token`; false when it is not there.
bool take(std::string_view& text, std::string_view token) {
  while (size_t n = white_space_at(text)) text.remove_prefix(n);
  // The white space is already gone from `text` at this point, even when the token is missing. A
  // false result therefore does not restore the caller's view, and emitted_field gives up at the
  // first one.
  if (!text.starts_with(token)) return false;
  text.remove_prefix(token.size());
  return true;
}

// ASCII only, with no `$` or dot. For `this.a.b` the name ends after `a`, the comma expected next
// is not there, and the map function is refused.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The source text of a function field: a string, code, or code with scope.
std::string_view source_text(const BsonDocument& body, std::string_view name) {
  // The view owns no text, so `body` has to outlive it. A missing field or another type gives an
  // empty view, which fails both shape checks in map_reduce.
  const BsonValue* v = body.get(name);
  if (!v) return {};
  if (v->is_string()) return v->as_string();
  if (v->type() == morvalen_core::BsonType::kJavaScript) return v->as_javascript().code;
  if (v->type() == morvalen_core::BsonType::kJavaScriptWithScope) {
    return v->as_code_with_scope().code;
  }
  return {};
}

CommandError failed_to_parse(std::string_view message) {
  return CommandError(9, "FailedToParse", std::string(message));
}

}  // namespace

// Matches tokens from the first `emit` onwards and allows white space between them. `function() {
// emit(this.city, 1); }` gives `city`.
std::optional<std::string> emitted_field(std::string_view text) {
  const size_t at = text.find("emit");
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at + 4);
  if (!take(text, "(") || !take(text, "this") || !take(text, ".")) return std::nullopt;
  while (size_t n = white_space_at(text)) text.remove_prefix(n);
  size_t len = 0;
  while (len < text.size() && is_name_char(text[len])) ++len;
  if (len == 0) return std::nullopt;
  std::string field(text.substr(0, len));
  text.remove_prefix(len);
  // The closing parenthesis must follow the 1, so `emit(this.city, 10)` fails on the 0 that is
  // left after the 1 is consumed.
  if (!take(text, ",") || !take(text, "1") || !take(text, ")")) return std::nullopt;
  return field;
}

// All checks on the request come before storage is touched, so an unsupported shape costs no read.
// The JavaScript is never run: its text only selects the field for an equivalent $group.
HandlerResult map_reduce(const BsonDocument& body, CommandContext& ctx) {
  // Both spellings of the command name are accepted; the camel-case one wins if both are present.
  const BsonValue* name =
      body.contains("mapReduce") ? body.get("mapReduce") : body.get("mapreduce");
  if (!name || !name->is_string()) return failed_to_parse(kNeedsCollection).into_reply();
  const BsonValue* out = body.get("out");
  if (!out || !out->is_document() || !out->as_document().contains("inline")) {
    return failed_to_parse(kInlineOnly).into_reply();
  }
  for (std::string_view option : kRefusedOptions) {
    // Being present is enough for refusal, whatever value the option has.
    if (body.contains(option)) {
      return std::unexpected(CommandError::bad_value(
          fmt::format("mapReduce on this server does not support `{}`", option)));
    }
  }
  const std::optional<std::string> field = emitted_field(source_text(body, "map"));
  if (!field || source_text(body, "reduce").find("values.length") == std::string_view::npos) {
    return std::unexpected(CommandError::bad_value(std::string(kUnsupportedShape)));
  }

  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(store.error());
  const BsonValue* query = body.get("query");
  // Without a query the filter stays empty and the whole collection is counted.
  const BsonDocument filter = query && query->is_document() ? query->as_document() : BsonDocument{};
  auto raw = (*store)->find(ctx.db, name->as_string(), filter, nullptr, nullptr);
  if (!raw) return std::unexpected(util::command_error_during(raw.error(), ""));
  auto docs = util::decode_docs(std::move(*raw));
  if (!docs) return std::unexpected(std::move(docs.error()));

  // For `city` the stage is {$group: {_id: "$city", value: {$sum: 1}}}. Documents with Oslo, Oslo
  // and Rome give the value 2 for Oslo and 1 for Rome.
  const std::array<BsonValue, 1> stages = {
      BsonDocument{{"$group", BsonDocument{{"_id", "$" + *field},
                                           {"value", BsonDocument{{"$sum", int32_t{1}}}}}}}};
  static const BsonDocument kNoVariables;
  auto grouped = morvalen_core::aggregate::apply_pipeline(std::move(*docs), stages, kNoVariables);
  if (!grouped) return std::unexpected(CommandError::bad_value(std::string(kCannotEvaluate)));

  BsonArray results;
  for (auto& group : *grouped) {
    BsonDocument entry;
    for (auto& [key, value] : group) {
      // JavaScript numbers are doubles, so an integer count of 2 is returned as 2.0. Only `value`
      // is converted: an integer `_id` keeps its own type.
      if (key == "value" && value.is_int32()) {
        entry.append(key, static_cast<double>(value.as_int32()));
      } else if (key == "value" && value.is_int64()) {
        entry.append(key, static_cast<double>(value.as_int64()));
      } else {
        entry.append(key, std::move(value));
      }
    }
    results.emplace_back(std::move(entry));
  }
  return BsonDocument{{"results", std::move(results)}, {"ok", 1.0}};
}

}  // namespace morvalen_commands::mapreduce
