// The result row streams over fixed items: what each item becomes, and a
// failing value taking its row's place.
#include "morvalen_pgserver/row_stream.h"

#include <gtest/gtest.h>

#include "wire_format_support.h"

namespace morvalen_pgserver {
namespace {

using halvern::Result;
using morvalen_core::BsonArray;
using morvalen_core::BsonDateTime;
using morvalen_core::BsonDocument;
using morvalen_core::BsonNull;
using morvalen_core::BsonValue;
using testing::field;
using testing::FieldFormat;
using testing::schema_of;
using testing::split_fields;

using Row = std::vector<std::optional<std::string>>;

// Every poll of the stream: a row's fields, or "ERROR <code>" in its place.
std::vector<std::variant<Row, std::string>> drain(RowStream& s) {
  // An error does not end the loop: polling goes on until next() gives no item, so rows behind a
  // failed one are collected too, in order.
  std::vector<std::variant<Row, std::string>> out;
  while (auto item = s.next()) {
    // Two layers: the outer optional is empty at the end of the stream, the inner result holds a
    // row or the error standing in for it.
    if (*item)
      out.emplace_back(split_fields((*item)->values));
    else
      out.emplace_back("ERROR " + halvern::HalvernError((*item).error()).into_error_info().code);
  }
  return out;
}

// A std::nullopt field stands for NULL, which keeps it apart from an empty string.
Row row(std::initializer_list<std::optional<std::string>> fields) { return Row(fields); }

halvern::HalvernError division_by_zero() {
  return halvern::HalvernError::user_error({"ERROR", "22012", "division by zero"});
}

TEST(RowStream, SetOperationAbsentValueIsNull) {
  auto r = set_operation_rows(
      schema_of({field(wire_type("int4"), FieldFormat::Text),
                 field(wire_type("text"), FieldFormat::Text)}),
      {{BsonValue(int32_t{1}), std::nullopt}, {BsonValue(int32_t{2}), BsonValue("b")}}, {});
  EXPECT_EQ(r.tag, "SELECT");
  EXPECT_TRUE(r.append_row_count);
  auto rows = drain(*r.rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<Row>(rows[0]), row({"1", std::nullopt}));
  EXPECT_EQ(std::get<Row>(rows[1]), row({"2", "b"}));
  // drain() has already met the end; one more poll must give the end again and not restart the
  // rows.
  EXPECT_FALSE(r.rows->next().has_value());
}

// A value that cannot be written takes its row's place; the next row is
// whole again.
TEST(RowStream, FailingValueReplacesItsRow) {
  // In the first row 1 fits int4 but 2.5 has no exact int4 form, so a good field stands before the
  // failing one. Its bytes must not leak into the second row.
  auto r = constant_rows(
      schema_of({field(wire_type("int4"), FieldFormat::Binary),
                 field(wire_type("int4"), FieldFormat::Binary)}),
      {{BsonValue(int32_t{1}), BsonValue(2.5)}, {BsonValue(BsonNull{}), BsonValue(int32_t{3})}},
      {});
  auto rows = drain(*r.rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<std::string>(rows[0]), "ERROR 22P03");
  // The length of 4 keeps the zero bytes of the big-endian 3; without it the string would end at
  // the first one and be empty.
  EXPECT_EQ(std::get<Row>(rows[1]), row({std::nullopt, std::string("\0\0\0\3", 4)}));
}

TEST(RowStream, AggregateRows) {
  // Each output pairs a kind with an index within that kind, in the order of the schema's columns,
  // so index 0 means another source in each entry.
  std::vector<AggregateOutput> outputs = {{AggregateOutput::Kind::GroupKey, 0},
                                          {AggregateOutput::Kind::Aggregate, 0},
                                          {AggregateOutput::Kind::Expression, 0}};
  std::vector<GroupRow> groups = {{{BsonValue("a")}, {BsonValue(int64_t{4})}},
                                  {{std::nullopt}, {BsonValue(int64_t{0})}}};
  // sum / count: the second group divides by zero.
  AggregateExprEval eval = [](size_t, const GroupRow& g) -> Result<BsonValue> {
    // The test for zero must come before the division, since dividing an integer by zero is
    // undefined in C++.
    if (g.aggregates[0].as_int64() == 0) return std::unexpected(division_by_zero());
    return BsonValue(8 / g.aggregates[0].as_int64());
  };
  auto r = aggregate_rows(schema_of({field(wire_type("text"), FieldFormat::Text),
                                     field(wire_type("int8"), FieldFormat::Text),
                                     field(wire_type("int8"), FieldFormat::Text)}),
                          outputs, groups, eval, {});
  auto rows = drain(*r.rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<Row>(rows[0]), row({"a", "4", "2"}));
  // The failed expression fails the statement instead of passing as NULL.
  EXPECT_EQ(std::get<std::string>(rows[1]), "ERROR 22012");
}

TEST(RowStream, ProjectedRows) {
  constexpr int64_t kMillis = 946771445006;  // 2000-01-02 00:04:05.006 UTC
  BsonDocument d;
  // A BSON date holds whole milliseconds, so the 7 microseconds below them sit in a companion
  // field named after "t". It is a field like the others, which is why the key count below is 3.
  d.append("__us_t", int32_t{7});
  d.append("t", BsonDateTime{kMillis});
  d.append("n", int32_t{5});
  // With false the evaluator gets the value of the column's field, with true the whole document. A
  // missing field reaches it as null, while a missing field without an evaluator becomes NULL.
  ColumnEval doubled{
      false,
      [](const BsonValue& v,
         const morvalen_pgplan::TimeZoneSetting&) -> morvalen_pgplan::Result<BsonValue> {
        if (v.is_null()) return BsonValue("saw null");
        return BsonValue(v.as_int32() * 2);
      }};
  ColumnEval keys{
      true,
      [](const BsonValue& v,
         const morvalen_pgplan::TimeZoneSetting&) -> morvalen_pgplan::Result<BsonValue> {
        return BsonValue(static_cast<int32_t>(v.as_document().size()));
      }};
  std::vector<ProjectedColumn> columns = {
      {"t", std::nullopt},  {"t", std::nullopt},       {"n", doubled},
      {"missing", doubled}, {"missing", std::nullopt}, {"whole", keys}};
  ValueFormat fmt;
  // Day 2 of month 1 shows the DMY order: 02/01/2000, where MDY would give 01/02/2000.
  fmt.style = morvalen_pgplan::DateStyle::parse("SQL, DMY");
  auto capture = std::make_shared<PgHandler::Guarded<std::optional<CapturedRows>>>();
  capture->value.emplace();
  auto r = projected_rows("UPDATE",
                          schema_of({field(wire_type("timestamp"), FieldFormat::Text),
                                     field(wire_type("timestamp"), FieldFormat::Binary),
                                     field(wire_type("int4"), FieldFormat::Text),
                                     field(wire_type("text"), FieldFormat::Text),
                                     field(wire_type("text"), FieldFormat::Text),
                                     field(wire_type("int4"), FieldFormat::Text)}),
                          columns, {d}, morvalen_pgplan::TimeZoneSetting::utc(), fmt, capture);
  EXPECT_EQ(r.tag, "UPDATE");
  auto rows = drain(*r.rows);
  ASSERT_EQ(rows.size(), 1u);
  // The stored microseconds are kept and the session DateStyle applies.
  const int64_t pg_micros = (kMillis - 946684800000) * 1000 + 7;
  std::string bin;
  // Binary timestamps count microseconds from 2000-01-01, here 86645006007, and go out as eight
  // bytes with the highest first.
  for (int i = 7; i >= 0; --i) bin.push_back(static_cast<char>(pg_micros >> (8 * i)));
  EXPECT_EQ(std::get<Row>(rows[0]),
            row({"02/01/2000 00:04:05.006007", bin, "10", "saw null", std::nullopt, "3"}));
  ASSERT_TRUE(capture->value.has_value());
  ASSERT_EQ(capture->value->size(), 1u);
  // The capture keeps typed values: int32 10 here, where the wire field is the text "10", and an
  // absent value where the wire has NULL.
  EXPECT_EQ((*capture->value)[0][2], BsonValue(int32_t{10}));
  EXPECT_EQ((*capture->value)[0][4], std::nullopt);
}

TEST(RowStream, ProjectedExpressionErrorReplacesRow) {
  ColumnEval failing{
      false,
      [](const BsonValue&,
         const morvalen_pgplan::TimeZoneSetting&) -> morvalen_pgplan::Result<BsonValue> {
        return std::unexpected(morvalen_pgplan::Error::division_by_zero());
      }};
  BsonDocument d;
  d.append("n", int32_t{1});
  // Both documents fail, and two items are still expected, so one failed row does not end the
  // stream.
  auto r = projected_rows("SELECT", schema_of({field(wire_type("int4"), FieldFormat::Text)}),
                          {{"n", failing}}, {d, d}, morvalen_pgplan::TimeZoneSetting::utc(), {},
                          nullptr);
  auto rows = drain(*r.rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<std::string>(rows[0]), "ERROR 22012");
}

TEST(RowStream, ShowIsSentUnconverted) {
  // The accented letter is two bytes in UTF-8 and must come out as the same two. The call takes no
  // ValueFormat, so it is given no client encoding to convert to.
  auto r = show_rows(schema_of({field(wire_type("text"), FieldFormat::Text)}), "caf\xc3\xa9");
  EXPECT_EQ(r.tag, "SHOW");
  EXPECT_FALSE(r.append_row_count);
  auto rows = drain(*r.rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<Row>(rows[0]), row({"caf\xc3\xa9"}));
}

}  // namespace
}  // namespace morvalen_pgserver
