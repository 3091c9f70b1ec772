/*
 * Checks how planner and storage errors become the error fields a client receives.
 * PgHandler::err() turns an error's kind into an SQLSTATE and splits its text into message, detail
 * and hint; err_in() also takes the statement and adds a position for a missing relation.
 * storage_err() puts a context sentence before the text of a lower-level cause. The tests read the
 * outcome back through info_of() and compare single fields.
 */
#include <gtest/gtest.h>

#include "morvalen_pgserver/lib.h"
#include "../test_support.h"

namespace morvalen_pgserver {
namespace {

using morvalen_pgplan::Error;
using morvalen_pgplan::ErrorKind;
using testing::info_of;

// Some kinds share a state, such as Parse and MultipleCommands with 42601, so a kind cannot be
// told from its SQLSTATE alone.
TEST(ErrorsTest, EveryKindHasItsState) {
  const std::pair<ErrorKind, std::string_view> cases[] = {
      {ErrorKind::Parse, "42601"},
      {ErrorKind::Unsupported, "0A000"},
      {ErrorKind::UndefinedColumn, "42703"},
      {ErrorKind::UndefinedField, "42703"},
      {ErrorKind::UndefinedTable, "42P01"},
      {ErrorKind::InvalidName, "42602"},
      {ErrorKind::Grouping, "42803"},
      {ErrorKind::Parameter, "42P02"},
      {ErrorKind::InvalidText, "22P02"},
      {ErrorKind::InvalidDatetimeFormat, "22007"},
      {ErrorKind::DatetimeFieldOverflow, "22008"},
      {ErrorKind::DivisionByZero, "22012"},
      {ErrorKind::NumericOutOfRange, "22003"},
      {ErrorKind::DataException, "22000"},
      {ErrorKind::InvalidColumnReference, "42P10"},
      {ErrorKind::InvalidParameter, "22023"},
      {ErrorKind::NullValueNotAllowed, "22004"},
      {ErrorKind::UntranslatableCharacter, "22P05"},
      {ErrorKind::UndefinedFunction, "42883"},
      {ErrorKind::MultipleCommands, "42601"},
      {ErrorKind::IndeterminateDatatype, "42P18"},
      {ErrorKind::UndefinedObject, "42704"},
      {ErrorKind::InvalidRegex, "2201B"},
      {ErrorKind::ArraySubscript, "2202E"},
      {ErrorKind::DatatypeMismatch, "42804"},
      {ErrorKind::CannotCoerce, "42846"},
      {ErrorKind::InvalidForeignKey, "42830"},
      {ErrorKind::FeatureNotSupported, "0A000"},
      {ErrorKind::Internal, "XX000"},
      {ErrorKind::ProgramLimitExceeded, "54000"},
      {ErrorKind::InvalidTimeZoneDisplacement, "22009"},
  };
  // A kind added to the enum without a row here stops the build. The check compares counts, so
  // each kind must be listed once.
  static_assert(std::size(cases) == morvalen_pgplan::kErrorKindCount);
  for (auto [kind, state] : cases) {
    auto info = info_of(PgHandler::err(Error(kind, "m")));
    EXPECT_EQ(info.severity, "ERROR");
    EXPECT_EQ(info.code, state) << morvalen_pgplan::error_kind_name(kind);
  }
}

TEST(ErrorsTest, DetailAndHintSplitting) {
  struct Case {
    std::string text;
    std::string message;
    std::optional<std::string> detail, hint;
  };
  // The text is cut at the first "\nHint: ", and the detail is then looked for in what stands
  // before that cut. In the second case "Detail: d" comes after the hint marker and so stays part
  // of the hint. The first marker of a sort wins, later ones are plain text, and the space after
  // the colon belongs to the marker.
  const Case cases[] = {
      {"m\nDetail: d\nHint: h", "m", "d", "h"},
      // The detail marker is looked for only before the hint marker.
      {"m\nHint: h\nDetail: d", "m", std::nullopt, "h\nDetail: d"},
      {"m\nDetail: d1\nDetail: d2", "m", "d1\nDetail: d2", std::nullopt},
      {"m\nHint: h1\nHint: h2", "m", std::nullopt, "h1\nHint: h2"},
      {"plain", "plain", std::nullopt, std::nullopt},
      {"m\nDetail:x", "m\nDetail:x", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = info_of(PgHandler::err(Error::data_exception(c.text)));
    EXPECT_EQ(info.message, c.message) << c.text;
    EXPECT_EQ(info.detail, c.detail) << c.text;
    EXPECT_EQ(info.hint, c.hint) << c.text;
    EXPECT_FALSE(info.position);
  }
}

// An error can supply a hint worked out from its own text. A hint marker written into the text
// takes its place, so "mine" is what the client sees.
TEST(ErrorsTest, OwnHintOnlyWithoutAMarker) {
  auto own = Error::invalid_parameter("unrecognized format() type specifier \"x\"");
  auto info = info_of(PgHandler::err(own));
  EXPECT_EQ(info.hint, own.hint());
  EXPECT_TRUE(info.hint);
  auto marked = info_of(
      PgHandler::err(Error::invalid_parameter("unrecognized format() type specifier \"x\"\nHint: "
                                              "mine")));
  EXPECT_EQ(marked.hint, "mine");

  auto mismatch =
      Error::datatype_mismatch("column \"a\" is of type integer but expression is of type text");
  EXPECT_EQ(info_of(PgHandler::err(mismatch)).hint, mismatch.hint());
  EXPECT_TRUE(mismatch.hint());
  // The hint hangs on the wording, not on the kind: another datatype_mismatch text has none.
  EXPECT_FALSE(info_of(PgHandler::err(Error::datatype_mismatch("other"))).hint);
}

TEST(ErrorsTest, FixedSentences) {
  EXPECT_EQ(info_of(PgHandler::err(Error::division_by_zero())).message,
            Error::division_by_zero().display());
  EXPECT_EQ(info_of(PgHandler::err(Error::multiple_commands())).code, "42601");
  EXPECT_EQ(info_of(PgHandler::err(Error::undefined_table("t"))).message,
            "relation \"t\" does not exist");
}

TEST(ErrorsTest, PositionOfAMissingRelation) {
  struct Case {
    Error error;
    std::string_view sql;
    std::optional<std::string> position;
  };
  // Positions count characters from 1. In the first statement t is the 15th character. In the
  // second the string literal at 8 is passed over and the quoted name is found at 17, its opening
  // quote. A relation the text does not contain gets no position, nor does a missing column, even
  // when its name appears in the text.
  const Case cases[] = {
      {Error::undefined_table("t"), "SELECT * FROM t", "15"},
      {Error::undefined_table("t"), "SELECT 't' FROM \"t\"", "17"},
      {Error::undefined_table("u"), "SELECT * FROM t", std::nullopt},
      {Error::undefined_column("t"), "SELECT * FROM t", std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = info_of(PgHandler::err_in(c.error, c.sql));
    EXPECT_EQ(info.position, c.position) << c.sql;
    EXPECT_EQ(info.code, c.error.kind() == ErrorKind::UndefinedTable ? "42P01" : "42703");
  }
}

// storage_err() takes causes of several types, here a storage error, a BSON error and a plain
// string, and joins each to the context with a colon and a space.
TEST(ErrorsTest, StorageFailures) {
  auto cause = morvalen_storage::StorageError::internal("disk on fire");
  auto info = info_of(PgHandler::storage_err("could not read the roles", cause));
  EXPECT_EQ(info.severity, "ERROR");
  EXPECT_EQ(info.code, "XX000");
  EXPECT_EQ(info.message, "could not read the roles: " + cause.text());
  EXPECT_FALSE(info.detail || info.hint || info.position);
  EXPECT_EQ(info_of(PgHandler::storage_err("could not decode a row",
                                           morvalen_core::BsonError{"bad length"}))
                .message,
            "could not decode a row: bad length");
  EXPECT_EQ(info_of(PgHandler::storage_err("transaction failed", std::string("x"))).message,
            "transaction failed: x");
}

}  // namespace
}  // namespace morvalen_pgserver
