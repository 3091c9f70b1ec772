/*
 * Builds planner errors directly, without planning a statement, and pins the text shown to users,
 * the numeric value of some kinds, the hint and the debug form.
 */
#include "morvalen_pgplan/error.h"

#include <gtest/gtest.h>

namespace morvalen_pgplan {
namespace {

TEST(PlannerError, DisplayedTexts) {
  struct Case {
    Error error;
    std::string_view text;
  };
  const Case cases[] = {
      {Error::undefined_column("b"), "column \"b\" does not exist"},
      {Error::undefined_table("t"), "relation \"t\" does not exist"},
      {Error::unsupported("SubLink"), "SubLink is not supported yet"},
      {Error::division_by_zero(), "division by zero"},
      {Error::multiple_commands(), "cannot insert multiple commands into a prepared statement"},
      {Error(ErrorKind::DivisionByZero, "ignored"), "division by zero"},
      {Error::invalid_text("invalid input syntax for type integer: \"x\""),
       "invalid input syntax for type integer: \"x\""},
  };
  // The DivisionByZero built with the message "ignored" still shows the fixed text, so for this
  // kind the message given has no effect on display.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text) << c.error.debug();
}

TEST(PlannerError, TagsFollowTheContract) {
  // The numbers are compared as written, so inserting or reordering kinds ahead of one of these
  // fails here.
  EXPECT_EQ(static_cast<int>(ErrorKind::Parse), 0);
  EXPECT_EQ(static_cast<int>(ErrorKind::DivisionByZero), 11);
  EXPECT_EQ(static_cast<int>(ErrorKind::MultipleCommands), 19);
  EXPECT_EQ(static_cast<int>(ErrorKind::Internal), 28);
  EXPECT_EQ(error_kind_name(ErrorKind::FeatureNotSupported), "FeatureNotSupported");
  EXPECT_FALSE(Error::division_by_zero().has_message());
}

// A hint depends on the kind, since cannot_coerce with the same message has none, and for
// invalid_parameter on how the message starts: putting "bad: " in front of it removes the hint.
TEST(PlannerError, Hints) {
  const std::string mismatch = "column \"a\" is of type integer but expression is of type text";
  EXPECT_EQ(Error::datatype_mismatch(mismatch).hint(),
            "You will need to rewrite or cast the expression.");
  EXPECT_EQ(Error::cannot_coerce(mismatch).hint(), std::nullopt);
  EXPECT_EQ(Error::invalid_parameter("unrecognized format() type specifier \"q\"").hint(),
            "For a single \"%\" use \"%%\".");
  EXPECT_EQ(Error::invalid_parameter("bad: unrecognized format() type specifier \"q\"").hint(),
            std::nullopt);
}

TEST(PlannerError, DebugForm) {
  EXPECT_EQ(Error::division_by_zero().debug(), "DivisionByZero");
  EXPECT_EQ(Error::parse("say \"x\"").debug(), "Parse(\"say \\\"x\\\"\")");
}

}  // namespace
}  // namespace morvalen_pgplan
