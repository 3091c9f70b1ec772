// The regular-expression operators: `$regexMatch`, `$regexFind` and
// `$regexFindAll`. A pattern that the backtracking engine gives up on while
// matching is an error that reaches the client, never read as "no match".
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "morvalen_core/expressions_strings.h"
#include "morvalen_core/regexutil.h"

namespace morvalen_core::expressions {
namespace {

Fallback bare() { return Fallback::bare(); }

// The subject: a string, or none for null and an absent `input`.
Result<std::optional<std::string>> regex_input(const BsonDocument& d, const EvalContext& ctx) {
  const BsonValue* expr = d.get("input");
  if (expr == nullptr) return std::nullopt;
  auto v = eval(*expr, ctx);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return std::nullopt;
  // idx counts code points, which broken UTF-8 does not delimit.
  if (!v->is_string() || !valid_utf8(v->as_string())) return std::unexpected(bare());
  return std::optional<std::string>(std::move(v->as_string()));
}

using SharedRegex = std::shared_ptr<const regexutil::CompiledRegex>;

// The cache key of a pattern and its options, or none for kinds that do not
// compile (those decline without being cached).
std::optional<std::string> regex_key(const BsonValue& pattern, const BsonValue* options) {
  // Each part is written with its length first, so texts holding NUL
  // bytes cannot make two different inputs share a key.
  std::string key;
  const auto add = [&key](char tag, std::string_view part) {
    key += tag;
    key += std::to_string(part.size());
    key += ':';
    key += part;
  };
  if (pattern.is_string()) {
    add('s', pattern.as_string());
  } else if (pattern.type() == BsonType::kRegex) {
    add('r', pattern.as_regex().pattern);
    add('f', pattern.as_regex().options);
  } else {
    return std::nullopt;
  }
  if (options != nullptr) {
    if (!options->is_string()) return std::nullopt;
    add('o', options->as_string());
  }
  return key;
}

// Compiling is far dearer than matching, and a pipeline usually applies one
// pattern to every document, so each thread keeps its last few compiled
// patterns. A compiled pattern is immutable; the cache changes no result.
SharedRegex compile_cached(const BsonValue& pattern, const BsonValue* options) {
  struct Entry {
    std::string key;
    SharedRegex re;
  };
  constexpr size_t kEntries = 8;
  thread_local std::array<Entry, kEntries> cache;
  thread_local size_t next = 0;
  std::optional<std::string> key = regex_key(pattern, options);
  if (key) {
    for (const Entry& e : cache) {
      if (e.re && e.key == *key) return e.re;
    }
  }
  auto compiled = regexutil::compile(pattern, options);
  if (!compiled) return nullptr;
  auto re = std::make_shared<const regexutil::CompiledRegex>(std::move(*compiled));
  if (key) {
    cache[next] = Entry{std::move(*key), re};
    next = (next + 1) % kEntries;
  }
  return re;
}

Result<SharedRegex> compile_regex(const BsonDocument& d, const EvalContext& ctx) {
  const BsonValue* regex_expr = d.get("regex");
  if (regex_expr == nullptr) return std::unexpected(bare());
  auto pattern = eval(*regex_expr, ctx);
  if (!pattern) return std::unexpected(pattern.error());
  std::optional<BsonValue> options;
  if (const BsonValue* options_expr = d.get("options")) {
    auto o = eval(*options_expr, ctx);
    if (!o) return std::unexpected(o.error());
    options = std::move(*o);
  }
  SharedRegex compiled = compile_cached(*pattern, options ? &*options : nullptr);
  if (!compiled) return std::unexpected(bare());
  return compiled;
}

BsonValue regex_match_doc(const regexutil::RegexMatch& m) {
  BsonArray captures;
  captures.reserve(m.captures.size());
  for (const auto& c : m.captures) {
    if (c) {
      captures.emplace_back(*c);
    } else {
      captures.emplace_back(BsonNull{});
    }
  }
  BsonDocument doc;
  doc.append("match", BsonValue(m.match));
  doc.append("idx", BsonValue(static_cast<int32_t>(m.idx)));
  doc.append("captures", BsonValue(std::move(captures)));
  return BsonValue(std::move(doc));
}

enum class Mode { kMatch, kFind, kFindAll };

Result<BsonValue> run_regex(const BsonValue& arg, const EvalContext& ctx, Mode mode) {
  if (!arg.is_document()) return std::unexpected(bare());
  const BsonDocument& d = arg.as_document();
  auto subject = regex_input(d, ctx);
  if (!subject) return std::unexpected(subject.error());
  if (!*subject) {
    switch (mode) {
      case Mode::kMatch:
        return BsonValue(false);
      case Mode::kFind:
        return BsonValue();
      case Mode::kFindAll:
        return BsonValue(BsonArray{});
    }
  }
  auto compiled = compile_regex(d, ctx);
  if (!compiled) return std::unexpected(compiled.error());
  const SharedRegex& re = *compiled;
  const std::string& text = **subject;
  switch (mode) {
    case Mode::kMatch: {
      auto m = re->is_match(text);
      if (!m) return std::unexpected(m.error());
      return BsonValue(*m);
    }
    case Mode::kFind: {
      auto m = re->find_first(text);
      if (!m) return std::unexpected(m.error());
      if (!*m) return BsonValue();
      return regex_match_doc(**m);
    }
    case Mode::kFindAll: {
      auto all = re->find_all(text);
      if (!all) return std::unexpected(all.error());
      BsonArray out;
      out.reserve(all->size());
      for (const auto& m : *all) out.push_back(regex_match_doc(m));
      return BsonValue(std::move(out));
    }
  }
  return std::unexpected(bare());
}

}  // namespace

Result<BsonValue> op_regex_match(const BsonValue& arg, const EvalContext& ctx) {
  return run_regex(arg, ctx, Mode::kMatch);
}

Result<BsonValue> op_regex_find(const BsonValue& arg, const EvalContext& ctx) {
  return run_regex(arg, ctx, Mode::kFind);
}

Result<BsonValue> op_regex_find_all(const BsonValue& arg, const EvalContext& ctx) {
  return run_regex(arg, ctx, Mode::kFindAll);
}

}  // namespace morvalen_core::expressions
