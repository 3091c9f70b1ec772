/*
 * Pins the exact wording of WtError's text and debug forms, and the output of the text helpers on
 * plain, malformed and control bytes. Expected strings are spelled out in full, so a change of
 * wording fails here.
 */
#include "morvalen_wt/error.h"

#include <gtest/gtest.h>

#include "morvalen_wt/text.h"

namespace morvalen_wt {
namespace {

TEST(WtErrorTest, TextFormsOfEngineCodes) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {kNotFound, "WiredTiger error -31803: WT_NOTFOUND: item not found"},
      {kEngineError, "WiredTiger error -31802: WT_ERROR: non-specific WiredTiger error"},
      {kRollback, "WiredTiger error -31800: WT_ROLLBACK: conflict between concurrent operations"},
      {kDuplicateKey,
       "WiredTiger error -31801: WT_DUPLICATE_KEY: attempt to insert an existing key"},
      {kNoEntry, "WiredTiger error 2: No such file or directory"},
      {kInvalidArgument, "WiredTiger error 22: Invalid argument"},
  };
  for (const auto& c : cases) {
    WtError e = WtError::from_code(c.code);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.text(), c.text);
  }
}

TEST(WtErrorTest, InteriorNulAndDebugForm) {
  WtError e = WtError::interior_nul();
  EXPECT_EQ(e.code, 22);
  EXPECT_EQ(e.message, "argument contains an interior NUL byte");
  // The message appears in quotes inside the debug form, while the code stays a bare number.
  EXPECT_EQ(WtError::from_code(kNotFound).debug(),
            "WtError { code: -31803, message: \"WT_NOTFOUND: item not found\" }");
}

TEST(TextTest, Utf8Lossy) {
  struct Case {
    std::string in, out;
  };
  // The literal around FF is split because a hex escape would otherwise take the following b as
  // another digit. In ED A0 80, A0 is above the 9F allowed after ED, so ED is replaced alone; A0
  // and 80 cannot start a sequence, which makes three replacements.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A truncated three-byte sequence is one maximal ill-formed part.
      {"x\xE2\x82", "x\xEF\xBF\xBD"},
      // Overlong and surrogate encodings are refused byte by byte.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
  }
  EXPECT_EQ(owned_text(nullptr), "");
}

TEST(TextTest, DebugQuoted) {
  EXPECT_EQ(debug_quoted("plain"), "\"plain\"");
  EXPECT_EQ(debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The explicit length of 8 keeps the NUL and the 1b after it; built from the bare literal, the
  // string would end before the NUL.
  EXPECT_EQ(debug_quoted(std::string("l1\nl2\t\0\x1b", 8)), "\"l1\\nl2\\t\\0\\u{1b}\"");
}

}  // namespace
}  // namespace morvalen_wt
