// aclitem text: reading an entry against the session user and writing it in
// the canonical letter order.
#include "morvalen_pgplan/acl.h"

#include <cstdint>

#include "morvalen_pgplan/registry.h"
#include "value_text.h"

namespace morvalen_pgplan::acl {
namespace {

// Turns the text of one ACL entry into its canonical form, or into an error that says what is
// wrong with it. The grantee is read first, the privilege letters are gathered into two bit sets,
// then comes the grantor, and the text is written back from these parts. A role that is named must
// be the session user, and an entry without a grantor takes the session user and records a plan
// warning.
constexpr std::string_view kDefaultGrantorState = "0L000";
constexpr std::string_view kDefaultGrantorMessage = "defaulting grantor to user ID 10";

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

Error unrecognized_key_word(std::string_view name) {
  return Error::invalid_text("unrecognized key word: " + quoted(name) +
                             "\nHint: ACL key word must be \"group\" or \"user\".");
}
Error missing_name() {
  return Error::invalid_text(
      "missing name\nHint: A name must follow the \"group\" or \"user\" key word.");
}
Error missing_equals() { return Error::invalid_text("missing \"=\" sign"); }
Error invalid_mode() {
  return Error::invalid_text("invalid mode character: must be one of " + quoted(kPrivilegeLetters));
}
Error no_role(std::string_view name) {
  return Error::undefined_object("role " + quoted(name) + " does not exist");
}
Error name_after_slash() { return Error::invalid_text("a name must follow the \"/\" sign"); }
Error extra_garbage() {
  return Error::invalid_text("extra garbage at the end of the ACL specification");
}

// Decodes one UTF-8 code point at text[pos]; its byte length goes to `len`.
char32_t code_point(std::string_view text, size_t pos, size_t& len) {
  const auto b0 = static_cast<uint8_t>(text[pos]);
  // The lead byte gives the length; a stray continuation byte, or a sequence cut off by the end of
  // the text, is taken as one byte. So len is at least 1 and the callers' loops move on. C3 A9
  // gives (3 << 6) | 0x29 = 0xE9.
  size_t n = b0 < 0x80             ? 1
             : (b0 & 0xE0) == 0xC0 ? 2
             : (b0 & 0xF0) == 0xE0 ? 3
             : (b0 & 0xF8) == 0xF0 ? 4
                                   : 1;
  if (pos + n > text.size()) n = 1;
  char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<uint8_t>(text[pos + i]) & 0x3F);
  len = n;
  return c;
}

// ASCII letters and digits, and every non-ASCII character, count as name
// characters: the Unicode letters and numbers an identifier may hold.
bool is_name_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  return !is_white_space(c);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Returns the name and the rest of the text with white space skipped on both sides, so the caller
// can test the next sign at once. Quotes are dropped and let other characters in: "a b"=r gives a
// b and =r. The returned view points into text.
std::pair<std::string, std::string_view> getid(std::string_view text) {
  size_t pos = value_text::skip_space(text, 0);
  std::string name;
  bool in_quotes = false;
  while (pos < text.size()) {
    if (text[pos] == '"') {
      // Within a quoted name a doubled quote stands for one and leaves in_quotes as it is: "a""b"
      // reads as a"b.
      if (pos + 1 < text.size() && text[pos + 1] == '"') {
        name += '"';
        pos += 2;
        continue;
      }
      in_quotes = !in_quotes;
      ++pos;
      continue;
    }
    size_t len = 1;
    const char32_t c = code_point(text, pos, len);
    if (!in_quotes && !is_name_char(c)) break;
    name.append(text.substr(pos, len));
    pos += len;
  }
  pos = value_text::skip_space(text, pos);
  return {std::move(name), text.substr(pos)};
}

// Writes the name bare when it holds name characters alone, otherwise in quotes with inner quotes
// doubled, the form getid undoes.
std::string putid(std::string_view name) {
  bool plain = true;
  for (size_t pos = 0; pos < name.size() && plain;) {
    size_t len = 1;
    plain = is_name_char(code_point(name, pos, len));
    pos += len;
  }
  if (plain) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

Result<std::string> parse(std::string_view text) {
  auto [first, rest] = getid(text);
  std::string grantee;
  // Tested before the key words, so user=r names a role called user, while user alice=r takes
  // alice as the name.
  if (rest.starts_with('=')) {
    grantee = std::move(first);
  } else if (first == "user" || first == "group") {
    auto [second, after] = getid(rest);
    if (second.empty()) return std::unexpected(missing_name());
    if (!after.starts_with('=')) return std::unexpected(missing_equals());
    grantee = std::move(second);
    rest = after;
  } else {
    return std::unexpected(unrecognized_key_word(first));
  }
  rest.remove_prefix(1);  // "="

  uint32_t privileges = 0;
  uint32_t grant_options = 0;
  int last_bit = -1;
  size_t pos = 0;
  for (; pos < rest.size() && (is_ascii_letter(rest[pos]) || rest[pos] == '*'); ++pos) {
    if (rest[pos] == '*') {
      // A star applies to the letter just before it. Resetting last_bit leaves a second star, or
      // one with no letter before it, without effect.
      if (last_bit >= 0) grant_options |= 1u << last_bit;
      last_bit = -1;
      continue;
    }
    const size_t bit = kPrivilegeLetters.find(rest[pos]);
    if (bit == std::string_view::npos) return std::unexpected(invalid_mode());
    privileges |= 1u << bit;
    last_bit = static_cast<int>(bit);
  }
  rest = rest.substr(pos);

  const std::optional<std::string> user = session_user();
  // An empty grantee, as in =r, skips the role check. Without a session user the empty optional
  // equals no name, so a named role is refused.
  if (!grantee.empty() && grantee != user) return std::unexpected(no_role(grantee));

  std::string grantor;
  if (!rest.starts_with('/')) {
    add_plan_warning(std::string(kDefaultGrantorState), std::string(kDefaultGrantorMessage));
    grantor = user.value_or("");
  } else {
    auto [name, after] = getid(rest.substr(1));
    if (name.empty()) return std::unexpected(name_after_slash());
    if (name != user) return std::unexpected(no_role(name));
    grantor = std::move(name);
    rest = after;
  }
  if (value_text::skip_space(rest, 0) != rest.size()) return std::unexpected(extra_garbage());

  std::string out = putid(grantee) + "=";
  // Letters come out in kPrivilegeLetters order whatever the input order, and a repeated letter
  // appears once because it sets the same bit.
  for (size_t bit = 0; bit < kPrivilegeLetters.size(); ++bit) {
    if (privileges & (1u << bit)) {
      out += kPrivilegeLetters[bit];
      if (grant_options & (1u << bit)) out += '*';
    }
  }
  return out + "/" + putid(grantor);
}

}  // namespace morvalen_pgplan::acl
