// The arithmetic update operators and their diagnostics.
#include <gtest/gtest.h>

#include <limits>

#include "morvalen_core/update.h"
#include "update_test_support.h"

namespace morvalen_core::update {
namespace {

using update_test::D;
using update_test::expected;
using update_test::run_update;
using update_test::show;
using update_test::V;

using update_test::Case;
using update_test::check_all;

// The third column is the resulting document, or "bare" when the update gives the bare signal. An
// int32 sum that leaves its range widens, so 2147483647 + 1 is the int64 2147483648, but an int64
// sum past its range is refused, not wrapped. A missing field takes the operand with its kind,
// while a stored null is refused. Next to a decimal, a double counts with 15 significant digits:
// 1.1 becomes 1.10000000000000, hence 2.10000000000000.
TEST(UpdateInc, KindsAndRanges) {
  const Case cases[] = {
      {"{}", "{$inc: {a: 1}}", "{a: 1}"},
      {"{}", "{$inc: {a: 1L}}", "{a: 1L}"},
      {"{}", "{$inc: {a: 1.5}}", "{a: 1.5}"},
      {"{a: 2147483647}", "{$inc: {a: 1}}", "{a: 2147483648L}"},
      {"{a: -2147483648}", "{$inc: {a: -1}}", "{a: -2147483649L}"},
      {"{a: 1L}", "{$inc: {a: 1}}", "{a: 2L}"},
      {"{a: 1.5}", "{$inc: {a: 1}}", "{a: 2.5}"},
      {"{a: 1L}", "{$inc: {a: 0.5}}", "{a: 1.5}"},
      {"{a: dec(\"1\")}", "{$inc: {a: 1.1}}", "{a: dec(\"2.10000000000000\")}"},
      {"{a: 1}", "{$inc: {a: dec(\"0.5\")}}", "{a: dec(\"1.5\")}"},
      {"{a: dec(\"1\")}", "{$inc: {a: 1L}}", "{a: dec(\"2\")}"},
      {"{a: -9223372036854775808L}", "{$inc: {a: -1}}", "bare"},
      {"{a: 9223372036854775807L}", "{$inc: {a: 1}}", "bare"},
      {"{a: 1}", "{$inc: {a: true}}", "bare"},
      {"{a: dec(\"1\")}", "{$inc: {a: true}}", "bare"},
      {"{a: 1}", "{$inc: {a: \"x\"}}", "bare"},
      {"{_id: 1, x: {y: \"s\"}}", "{$inc: {x.y: 1}}", "bare"},
      {"{a: null}", "{$inc: {a: 1}}", "bare"},
      {"{a: 1.0}", "{$inc: {a: inf}}", "{a: inf}"},
  };
  check_all(cases);
}

// A stored double or decimal zero is left untouched, sign and kind included: 0.0 times -1 stays
// 0.0, where IEEE arithmetic would give -0.0. Integer zeros are multiplied as usual. Products
// widen like sums: 65536 squared becomes an int64, and 4294967296 squared is 2^64, past int64, so
// it is refused.
TEST(UpdateMul, ZeroKeepsTheStoredZero) {
  const Case cases[] = {
      {"{}", "{$mul: {a: 2}}", "{a: 0}"},
      {"{}", "{$mul: {a: -2.5}}", "{a: -0.0}"},  // a missing field is the int32 0
      {"{a: 0.0}", "{$mul: {a: -1}}", "{a: 0.0}"},
      {"{a: -0.0}", "{$mul: {a: 2}}", "{a: -0.0}"},
      {"{a: 0.0}", "{$mul: {a: dec(\"2\")}}", "{a: 0.0}"},
      {"{a: dec(\"0.00\")}", "{$mul: {a: 3}}", "{a: dec(\"0.00\")}"},
      {"{a: 0}", "{$mul: {a: -2.5}}", "{a: -0.0}"},  // not for integer zeros
      {"{a: 3}", "{$mul: {a: 4}}", "{a: 12}"},
      {"{a: 65536}", "{$mul: {a: 65536}}", "{a: 4294967296L}"},
      {"{a: 4294967296L}", "{$mul: {a: 4294967296L}}", "bare"},
      {"{a: 2.0}", "{$mul: {a: dec(\"1.5\")}}", "{a: dec(\"3.000000000000000\")}"},
  };
  check_all(cases);
}

// The last argument of arith selects multiplication when true and addition when false.
TEST(UpdateArith, Function) {
  EXPECT_EQ(show(*arith(V("2147483647"), V("1"), false)), show(V("2147483648L")));
  EXPECT_EQ(show(*arith(V("-3"), V("4"), true)), show(V("-12")));
  EXPECT_FALSE(arith(V("1"), V("true"), false).has_value());
  EXPECT_FALSE(arith(V("1"), V("null"), false).has_value());
  // 3037000500 is the smallest integer whose square exceeds the int64 maximum.
  EXPECT_FALSE(arith(V("3037000500L"), V("3037000500L"), true).has_value());
}

// The stored value is replaced only if the operand orders strictly before it for $min, or after it
// for $max, so 5.0 stays when compared with an equal int32 5. A missing field takes the operand.
// Arrays compare element by element: [5] is above [1, 1] because 5 > 1, although it is shorter.
TEST(UpdateMinMax, CanonicalOrder) {
  const Case cases[] = {
      {"{a: 10}", "{$min: {a: 5}}", "{a: 5}"},
      {"{a: 5.0}", "{$min: {a: 5}}", "{a: 5.0}"},
      {"{a: \"x\"}", "{$min: {a: 5}}", "{a: 5}"},  // numbers order before strings
      {"{}", "{$min: {a: 5}}", "{a: 5}"},
      {"{a: 1}", "{$max: {a: null}}", "{a: 1}"},
      {"{a: 1}", "{$max: {a: 2L}}", "{a: 2L}"},
      // Arrays and documents follow the canonical order, not their size.
      {"{a: [1, 1]}", "{$max: {a: [5]}}", "{a: [5]}"},
      {"{a: [5]}", "{$min: {a: [1, 1]}}", "{a: [1, 1]}"},
      {"{a: {x: 1, y: 1}}", "{$max: {a: {x: 2}}}", "{a: {x: 2}}"},
      {"{a: {b: 1}}", "{$max: {a.c: 3}}", "{a: {b: 1, c: 3}}"},
  };
  check_all(cases);

  // A DBPointer cannot be ordered.
  BsonDocument d = D("{a: 1}");
  // The operand is built by hand and passed straight to apply_op; comparing it with the stored 1
  // must give the bare signal and not some arbitrary order.
  BsonDocument arg;
  arg.append("a", BsonDbPointer{"db.c", ObjectId{}});
  EXPECT_EQ(update_test::outcome(apply_op(d, "$max", arg, ArrayFilterMap{}, BsonDocument{})),
            "bare");
}

// Operations run in the order written: 12 and 10 is 8, then or 1 gives 9. A missing field starts
// from 0. An int32 is sign-extended before it meets an int64, so -1 and 4294967295 gives
// 4294967295. The result is an int32 where it fits, as 3L and 1 shows, and an int64 otherwise.
// Here a bad operand or field gives a full error with code 2, and a document without `_id` is
// reported as `_id: null`.
TEST(UpdateBit, Table) {
  const Case cases[] = {
      {"{a: 3L}", "{$bit: {a: {and: 1}}}", "{a: 1}"},
      {"{}", "{$bit: {a: {or: 5}}}", "{a: 5}"},
      {"{a: 1}", "{$bit: {a: {xor: 4294967296L}}}", "{a: 4294967297L}"},
      {"{a: 12}", "{$bit: {a: {and: 10, or: 1}}}", "{a: 9}"},
      {"{a: -1}", "{$bit: {a: {and: 4294967295L}}}", "{a: 4294967295L}"},
      {"{a: 1}", "{$bit: {a: {and: 1.0}}}",
       "error 2: The $bit modifier field must be an Integer(32/64 bit); a 'double' is not "
       "supported here: {and: 1.0}"},
      {"{a: 1}", "{$bit: {a: {nand: 1}}}",
       "error 2: The $bit modifier only supports 'and', 'or', and 'xor', not 'nand' which is an "
       "unknown operator: {nand: 1}"},
      {"{a: 1}", "{$bit: {a: 5}}",
       "error 2: The $bit modifier is not compatible with a int. You must pass in an embedded "
       "document: {$bit: {field: {and/or/xor: #}}"},
      {"{a: 1}", "{$bit: {a: {}}}",
       "error 2: You must pass in at least one bitwise operation. The format is: {$bit: {field: "
       "{and/or/xor: #}}"},
      {"{_id: 1, a: \"x\"}", "{$bit: {a: {or: 1}}}",
       "error 2: Cannot apply $bit to a value of non-integral type._id: 1 has the field a of "
       "non-integer type string"},
      {"{a: 1.0}", "{$bit: {a: {or: 1}}}",
       "error 2: Cannot apply $bit to a value of non-integral type._id: null has the field a of "
       "non-integer type double"},
      // The operator argument is checked even when no path is selected.
      {"{a: []}", "{$bit: {a.$[]: {or: 1.5}}}",
       "error 2: The $bit modifier field must be an Integer(32/64 bit); a 'double' is not "
       "supported here: {or: 1.5}"},
  };
  check_all(cases);
}

// A bad operand is a fault of the update alone, so about_document is false; a bad stored value
// sets it to true. The message names only the last path component, 'y' for x.y, and shows {} when
// there is no `_id`. Operators such as $set are passed over to reach the arithmetic one.
// Positional paths and operator arguments that are not documents give no diagnosis.
TEST(UpdateArithDiagnostics, TypeErrors) {
  auto te = arith_type_error(D("{_id: 1, a: 1}"), D("{$inc: {a: true}}"));
  ASSERT_TRUE(te);
  EXPECT_EQ(te->message, "Cannot increment with non-numeric argument: {a: true}");
  EXPECT_FALSE(te->about_document);

  te = arith_type_error(D("{_id: 1, x: {y: \"s\"}}"), D("{$inc: {x.y: 1}}"));
  ASSERT_TRUE(te);
  EXPECT_EQ(te->message,
            "Cannot apply $inc to a value of non-numeric type. {_id: 1} has the field 'y' of "
            "non-numeric type string");
  EXPECT_TRUE(te->about_document);

  te = arith_type_error(D("{a: \"s\"}"), D("{$set: {b: 1}, $mul: {a: 2}}"));
  ASSERT_TRUE(te);
  EXPECT_EQ(te->message,
            "Cannot apply $mul to a value of non-numeric type. {} has the field 'a' of "
            "non-numeric type string");
  EXPECT_EQ(arith_type_error(D("{_id: 1, a: {b: [\"s\"]}}"), D("{$inc: {a.b.$: 1}}")),
            std::nullopt);
  EXPECT_EQ(arith_type_error(D("{a: 1}"), D("{$inc: {a: 1}}")), std::nullopt);
  EXPECT_EQ(arith_type_error(D("{a: 1}"), D("{$inc: 5}")), std::nullopt);
}

// The message prints the stored value by its kind: an int64 carries the (NumberLong) prefix, an
// int32 is a plain number. A double operand takes the sum out of integer arithmetic, so nothing
// overflows. A `$[]` path is not followed, even though its element plus 1 would overflow.
TEST(UpdateArithDiagnostics, Overflow) {
  EXPECT_EQ(arith_overflow_error(D("{_id: 1, a: -9223372036854775808L}"), D("{$inc: {a: -1}}")),
            "Failed to apply $inc operations to current value ((NumberLong)-9223372036854775808) "
            "for document {_id: 1}");
  EXPECT_EQ(
      arith_overflow_error(D("{_id: 1, a: 2147483647}"), D("{$mul: {a: 9223372036854775807L}}")),
      "Failed to apply $mul operations to current value (2147483647) for document {_id: 1}");
  EXPECT_EQ(arith_overflow_error(D("{a: 1.0}"), D("{$inc: {a: 9223372036854775807L}}")),
            std::nullopt);
  EXPECT_EQ(arith_overflow_error(D("{a: [9223372036854775807L]}"), D("{$inc: {a.$[]: 1}}")),
            std::nullopt);
}

// The check looks up each $inc or $mul path in the given document and reports a double NaN there.
// A numeric index such as b.0 is followed; `$[]` and `$` are not, although b holds a NaN. A
// decimal NaN does not count, nor does a path named only by $set.
TEST(UpdateArithDiagnostics, WroteNan) {
  auto nan_doc = D("{a: nan, b: [nan]}");
  EXPECT_TRUE(arith_wrote_nan(nan_doc, D("{$inc: {a: 1}}")));
  EXPECT_TRUE(arith_wrote_nan(nan_doc, D("{$mul: {b.0: 1}}")));
  EXPECT_FALSE(arith_wrote_nan(nan_doc, D("{$inc: {b.$[]: 1}}")));
  EXPECT_FALSE(arith_wrote_nan(nan_doc, D("{$inc: {b.$: 1}}")));
  EXPECT_FALSE(arith_wrote_nan(D("{a: dec(\"NaN\")}"), D("{$inc: {a: 1}}")));
  EXPECT_FALSE(arith_wrote_nan(nan_doc, D("{$set: {a: 1}}")));
}

}  // namespace
}  // namespace morvalen_core::update
