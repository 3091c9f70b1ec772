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
  // An absent `input` is not an error: it yields the same empty optional as a null one, and
  // run_regex answers both alike.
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

// `regex` is required and `options` is not; when the key is absent, compile_shared receives a null
// pointer instead of a value. Both are evaluated on each call, since they may depend on the
// document.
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
  // A pipeline applies one pattern to every document: compile it once.
  SharedRegex compiled = regexutil::compile_shared(*pattern, options ? &*options : nullptr);
  // An empty pointer means there is no usable pattern, which is an error and must not pass for "no
  // match".
  if (!compiled) return std::unexpected(bare());
  return compiled;
}

// A group that took no part in the match becomes null, so positions in `captures` still line up
// with the groups: (a)|(b) on "b" gives match "b", idx 0 and captures [null, "b"].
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

// The subject is evaluated first and the pattern only if there is a subject. With a null input the
// operator therefore answers without looking at `regex` or `options`, even if they are invalid.
Result<BsonValue> run_regex(const BsonValue& arg, const EvalContext& ctx, Mode mode) {
  if (!arg.is_document()) return std::unexpected(bare());
  const BsonDocument& d = arg.as_document();
  auto subject = regex_input(d, ctx);
  if (!subject) return std::unexpected(subject.error());
  // The outer Result tells of errors and the inner optional of a subject. Without one, each mode
  // returns what it would for a subject that does not match.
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
  // `compiled` holds the shared pointer for the rest of the call, so the regex outlives the
  // matching below.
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
      // An engine failure is the outer error; an empty optional inside a good result is a plain
      // "no match".
      if (!m) return std::unexpected(m.error());
      if (!*m) return BsonValue();
      return regex_match_doc(**m);
    }
    case Mode::kFindAll: {
      // No matches give an empty array, not null.
      auto all = re->find_all(text);
      if (!all) return std::unexpected(all.error());
      BsonArray out;
      out.reserve(all->size());
      for (const auto& m : *all) out.push_back(regex_match_doc(m));
      return BsonValue(std::move(out));
    }
  }
  // Each mode returns inside the switch; this gives the function a result on the path after it.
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
