// The stored row format: companion fields, marker documents and the one
// writer of INSERT rows and UPDATE set documents, round-tripped through the
// core's BSON codec.
#include "morvalen_pgplan/stored_row.h"

#include <gtest/gtest.h>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/numeric.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDateTime;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

BsonValue dt(int64_t millis) { return BsonValue(BsonDateTime{millis}); }

std::vector<std::string> names(const BsonDocument& d) {
  std::vector<std::string> out;
  for (const auto& [name, value] : d) out.push_back(name);
  return out;
}

BsonDocument round_trip(const BsonDocument& d) {
  return morvalen_core::decode_document(morvalen_core::encode_document(d)).value();
}

// A table whose primary key is `k`.
std::optional<std::string> field_of(std::string_view column) {
  if (column == "k") return "_id";
  if (column == "ts" || column == "n" || column == "iv" || column == "b" || column == "big" ||
      column == "t") {
    return std::string(column);
  }
  return std::nullopt;
}

TEST(StoredRow, InsertRowForms) {
  std::vector<RowColumn> columns;
  columns.push_back({"k", "timestamptz", "2024-01-01 00:00:00.000007+00"});
  columns.push_back({"t", "text", BsonValue()});
  columns.push_back({"ts", "timestamp", BsonValue(int64_t{0})});
  columns.push_back({"n", "numeric", "1.50"});
  columns.push_back({"big", "numeric", "1.0000000000000000000000000000000001"});
  columns.push_back({"iv", "interval", "1 mon 2 days 00:00:00.000003"});
  columns.push_back({"b", "box", "(1,2),(3,4)"});
  // Timestamp 1 700 000 000 000 123 456 us as its in-flight form.
  columns[2].value = timestamptz_value_from_micros(1'700'000'000'000'123'456);
  columns[2].type = "timestamp";
  auto row = insert_row(columns, field_of);
  ASSERT_TRUE(row.has_value()) << row.error().debug();
  const BsonDocument stored = round_trip(*row);
  // A key keeps its microseconds in the `_id` itself, as the in-flight
  // document, so that keys apart by a microsecond are apart in the store.
  EXPECT_EQ(names(stored),
            (std::vector<std::string>{"_id", "t", "__us_ts", "ts", "n", "big", "iv", "b"}));
  EXPECT_EQ(*stored.get("_id"), timestamptz_value_from_micros(1'704'067'200'000'007));
  EXPECT_TRUE(stored.get("t")->is_null());
  EXPECT_EQ(*stored.get("ts"), dt(1'700'000'000'000'123));
  EXPECT_EQ(*stored.get("__us_ts"), BsonValue(int32_t{456}));
  EXPECT_TRUE(stored.get("n")->is_decimal());
  EXPECT_EQ(numeric::numeric_text(*stored.get("n")), "1.50");
  EXPECT_EQ(names(stored.get("big")->as_document()),
            (std::vector<std::string>{"__numeric", "__numkey"}));
  EXPECT_EQ(*stored.get("iv"), BsonValue(BsonDocument{{"__ivl_mon", BsonValue(int32_t{1})},
                                                      {"__ivl_day", BsonValue(int32_t{2})},
                                                      {"__ivl_us", BsonValue(int64_t{3})}}));
  EXPECT_EQ(*stored.get("b"), BsonValue(BsonDocument{{"__box", BsonArray{3.0, 4.0, 1.0, 2.0}}}));
  EXPECT_EQ(stored_timestamp_micros(stored, "ts"), 1'700'000'000'000'123'456);
  EXPECT_EQ(stored_timestamp_micros(stored, "_id"), 1'704'067'200'000'007);
  // A whole-millisecond key is a plain date, as stores written before have
  // it, and a companion left beside a key is dropped.
  BsonDocument key_row{{"__us__id", BsonValue(int32_t{7})}};
  append_row_field(key_row, "_id", timestamptz_value_from_micros(1'704'067'200'000'000));
  EXPECT_EQ(key_row, (BsonDocument{{"_id", dt(1704067200000)}}));
}

TEST(StoredRow, InsertErrors) {
  std::vector<RowColumn> unknown{{"nope", "int4", BsonValue(int32_t{1})}};
  EXPECT_EQ(insert_row(unknown, field_of).error(), Error::undefined_column("nope"));
  std::vector<RowColumn> bad{{"n", "numeric", "x"}};
  EXPECT_EQ(insert_row(bad, field_of).error().kind(), ErrorKind::InvalidText);
}

TEST(StoredRow, BeforeEpochAndCompanionReading) {
  BsonDocument row;
  append_row_field(row, "ts", timestamptz_value_from_micros(-1));
  EXPECT_EQ(row, (BsonDocument{{"__us_ts", BsonValue(int32_t{999})}, {"ts", dt(-1)}}));
  EXPECT_EQ(stored_timestamp_micros(row, "ts"), -1);
  // Companions outside 1..999, or not integers, read as 0.
  for (BsonValue bad : {BsonValue(int32_t{0}), BsonValue(int32_t{1000}), BsonValue("5")}) {
    row.set("__us_ts", bad);
    EXPECT_EQ(stored_timestamp_micros(row, "ts"), -1000);
  }
  row.set("__us_ts", BsonValue(int64_t{5}));
  EXPECT_EQ(stored_timestamp_micros(row, "ts"), -995);
  EXPECT_EQ(stored_timestamp_micros(row, "__us_ts"), std::nullopt);
}

TEST(StoredRow, CarrySubms) {
  BsonDocument target{{"__us_c", BsonValue(int32_t{3})}, {"c", dt(1)}};
  // A zero part or a half document removes the companion.
  BsonValue zero(BsonDocument{{"__subms_d", dt(5)}, {"__subms_u", BsonValue(int32_t{0})}});
  EXPECT_EQ(carry_subms(target, "c", zero), dt(5));
  EXPECT_FALSE(target.contains("__us_c"));
  target.set("__us_c", BsonValue(int32_t{3}));
  BsonValue half(BsonDocument{{"__subms_d", dt(5)}});
  EXPECT_EQ(carry_subms(target, "c", half), half);
  EXPECT_FALSE(target.contains("__us_c"));
  // A new part replaces the old one in place.
  target = BsonDocument{{"__us_c", BsonValue(int32_t{3})}, {"c", dt(1)}};
  EXPECT_EQ(carry_subms(target, "c", timestamptz_value_from_micros(9'001)), dt(9));
  EXPECT_EQ(names(target), (std::vector<std::string>{"__us_c", "c"}));
  EXPECT_EQ(*target.get("__us_c"), BsonValue(int32_t{1}));
}

TEST(StoredRow, SetStoredValue) {
  BsonDocument set;
  std::vector<std::string> unset;
  set_stored_value(set, unset, "ts", timestamptz_value_from_micros(1'000'250));
  set_stored_value(set, unset, "n", BsonValue(int32_t{4}));
  EXPECT_EQ(set, (BsonDocument{{"__us_ts", BsonValue(int32_t{250})},
                               {"ts", dt(1000)},
                               {"n", BsonValue(int32_t{4})}}));
  EXPECT_EQ(unset, (std::vector<std::string>{"__us_n"}));
  // A whole-millisecond value removes the companion an earlier value left.
  BsonDocument set2;
  std::vector<std::string> unset2;
  set_stored_value(set2, unset2, "ts", timestamptz_value_from_micros(2'000'000));
  EXPECT_EQ(set2, (BsonDocument{{"ts", dt(2000)}}));
  EXPECT_EQ(unset2, (std::vector<std::string>{"__us_ts"}));
}

}  // namespace
}  // namespace morvalen_pgplan
