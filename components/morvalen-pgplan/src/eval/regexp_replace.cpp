// regexp_replace over RE2. The replacement text is read once into pieces
// (literal text or a capture group) and applied to each match, so that a
// backslash-digit inserts a group and nothing else in it is special.
#include "morvalen_pgplan/regexp_replace.h"

#include <re2/re2.h>

#include <string>
#include <variant>
#include <vector>

#include "morvalen_pgplan/cast.h"

namespace morvalen_pgplan {

using morvalen_core::BsonValue;

namespace {

constexpr std::string_view kArity =
    "function regexp_replace() does not exist with that argument list";

// Literal text, or the number of a capture group (0 is the whole match).
using Piece = std::variant<std::string, int>;

std::vector<Piece> read_replacement(std::string_view r) {
  std::vector<Piece> pieces;
  auto literal = [&](std::string_view s) {
    if (pieces.empty() || !std::holds_alternative<std::string>(pieces.back()))
      pieces.emplace_back(std::string());
    std::get<std::string>(pieces.back()) += s;
  };
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i] != '\\' || i + 1 == r.size()) {
      literal(r.substr(i, 1));
      continue;
    }
    const char next = r[i + 1];
    if (next >= '0' && next <= '9') {
      pieces.emplace_back(next - '0');
      ++i;
    } else if (next == '\\') {
      literal("\\");
      ++i;
    } else {
      literal("\\");  // kept; the next character is read on its own
    }
  }
  return pieces;
}

size_t utf8_length(std::string_view s, size_t i) {
  const auto b = static_cast<uint8_t>(s[i]);
  const size_t n = b < 0x80             ? 1
                   : (b & 0xE0) == 0xC0 ? 2
                   : (b & 0xF0) == 0xE0 ? 3
                   : (b & 0xF8) == 0xF0 ? 4
                                        : 1;
  return i + n > s.size() ? 1 : n;
}

}  // namespace

Result<BsonValue> regexp_replace(std::span<const BsonValue> args) {
  if (args.size() < 3 || args.size() > 4)
    return std::unexpected(Error::undefined_function(std::string(kArity)));
  for (const BsonValue& v : args)
    if (v.is_null()) return BsonValue();
  for (const BsonValue& v : args)
    if (!v.is_string())
      return std::unexpected(Error::unsupported("a " + std::string(value_kind_name(v)) +
                                                " argument to regexp_replace()"));
  const std::string& source = args[0].as_string();
  const std::string flags = args.size() == 4 ? args[3].as_string() : std::string();
  const bool global = flags.find('g') != std::string::npos;
  const bool fold = flags.find('i') != std::string::npos;

  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(!fold);
  const RE2 re(args[1].as_string(), options);
  if (!re.ok())
    return std::unexpected(
        Error::invalid_regex("invalid regular expression: \"" + re.error() + "\""));
  const std::vector<Piece> pieces = read_replacement(args[2].as_string());
  const int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> match(static_cast<size_t>(groups) + 1);

  std::string out;
  size_t pos = 0;     // where the next search starts
  size_t copied = 0;  // source bytes already in `out`
  while (pos <= source.size()) {
    if (!re.Match(source, pos, source.size(), RE2::UNANCHORED, match.data(),
                  static_cast<int>(match.size())))
      break;
    const size_t start = static_cast<size_t>(match[0].data() - source.data());
    const size_t end = start + match[0].size();
    out.append(source, copied, start - copied);
    for (const Piece& p : pieces) {
      if (const auto* text = std::get_if<std::string>(&p))
        out += *text;
      else if (const int g = std::get<int>(p); g <= groups && match[g].data() != nullptr)
        out.append(match[g].data(), match[g].size());
    }
    copied = end;
    if (!global) break;
    if (end == start) {
      // An empty match: step over one character so the search moves on.
      if (end == source.size()) break;
      const size_t n = utf8_length(source, end);
      out.append(source, end, n);
      copied = end + n;
      pos = end + n;
    } else {
      pos = end;
    }
  }
  out.append(source, copied);
  return BsonValue(std::move(out));
}

}  // namespace morvalen_pgplan
