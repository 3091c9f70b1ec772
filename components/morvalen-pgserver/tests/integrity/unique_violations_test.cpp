// Store write errors as the client sees them.
#include "integrity/unique_violations.h"

#include <gtest/gtest.h>

#include "morvalen_pgplan/numeric.h"
#include "../test_support.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// The table the failures are reported against: key column id, plain columns a and b, and one
// unique constraint over (a, b) in that order.
morvalen_pgcatalog::TableDef table() {
  morvalen_pgcatalog::TableDef t;
  t.table = "t";
  // Only the first element spells out std::pair. The list's element type is deduced from it and
  // the other two are converted to it.
  for (auto [name, pk] : {std::pair{"id", true}, {"a", false}, {"b", false}}) {
    morvalen_pgcatalog::Column c;
    c.name = name;
    c.type = "int4";
    c.pk = pk;
    t.columns.push_back(c);
  }
  t.unique_constraints.push_back({"t_a_b_key", {"a", "b"}});
  t.temp = true;  // the unique violation names "public" all the same
  return t;
}

// The constraint name depends on keyPattern. The pattern _id gives t_pkey and is shown as the key
// column id, and (a, b) gives t_a_b_key. (b, a) does not match the declared order, so its name
// joins table and columns: t_b_a_key. Without a pattern the column part is empty, which leaves
// t__key and no detail. A column missing from keyValue reads as null.
TEST(WriteError, Cases) {
  // 41 digits before the point, far more than a double can hold exactly, so the detail has to give
  // back each digit.
  const BsonValue wide = morvalen_pgplan::numeric::numeric_bson("1" + std::string(40, '0') + ".5");
  struct Case {
    std::string name;
    // The store's error as a document. Either code 11000 or an errmsg starting with E11000 makes
    // it a unique violation; code 2 with "boom" ends as XX000.
    BsonDocument failure;
    std::string code, message;
    std::optional<std::string> detail;
  } cases[] = {
      {"primary key",
       {{"code", int32_t{11000}},
        {"keyPattern", BsonDocument{{"_id", int32_t{1}}}},
        {"keyValue", BsonDocument{{"_id", int32_t{1}}}}},
       "23505",
       "duplicate key value violates unique constraint \"t_pkey\"",
       "Key (id)=(1) already exists."},
      {"stored constraint, message only",
       {{"errmsg", "E11000 duplicate key"},
        {"keyPattern", BsonDocument{{"a", int32_t{1}}, {"b", int32_t{1}}}},
        {"keyValue", BsonDocument{{"a", int32_t{1}}, {"b", "x"}}}},
       "23505",
       "duplicate key value violates unique constraint \"t_a_b_key\"",
       "Key (a, b)=(1, x) already exists."},
      {"other order is another index",
       {{"code", int32_t{11000}},
        {"keyPattern", BsonDocument{{"b", int32_t{1}}, {"a", int32_t{1}}}},
        {"keyValue", BsonDocument{{"b", "x"}}}},
       "23505",
       "duplicate key value violates unique constraint \"t_b_a_key\"",
       "Key (b, a)=(x, null) already exists."},
      {"wide numeric",
       {{"code", int32_t{11000}},
        {"keyPattern", BsonDocument{{"_id", int32_t{1}}}},
        {"keyValue", BsonDocument{{"_id", wide}}}},
       "23505",
       "duplicate key value violates unique constraint \"t_pkey\"",
       "Key (id)=(1" + std::string(40, '0') + ".5) already exists."},
      {"no key pattern",
       {{"code", int32_t{11000}}},
       "23505",
       "duplicate key value violates unique constraint \"t__key\"",
       std::nullopt},
      {"another failure",
       {{"code", int32_t{2}}, {"errmsg", "boom"}},
       "XX000",
       "could not insert: boom",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = testing::info_of(write_error("t", table(), c.failure));
    EXPECT_EQ(info.code, c.code) << c.name;
    EXPECT_EQ(info.message, c.message) << c.name;
    EXPECT_EQ(info.detail, c.detail) << c.name;
    // Schema and table are checked for unique violations only; the XX000 case makes no statement
    // about them.
    if (c.code == "23505") {
      EXPECT_EQ(info.schema, "public") << c.name;
      EXPECT_EQ(info.table, "t") << c.name;
    }
  }
}

}  // namespace
}  // namespace morvalen_pgserver
