// Values held as text (dates and timestamps beyond years 1 to 9999, the
// infinities, inet, ranges, multiranges, jsonb, timetz) in ORDER BY, WHERE,
// min/max, DISTINCT, UNION and GROUP BY over one stored table, beside what
// PostgreSQL 15 answers (data/value_order_rows.inc).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "../session_fixture.h"
#include "../test_support.h"

namespace morvalen_pgserver {
namespace {

using testing::info_of;
namespace results = halvern::api::results;

constexpr std::string_view kTable =
#include "../data/value_order_rows.inc"
    ;

std::vector<std::vector<std::string>> table_rows() { return testing::tab_separated_rows(kTable, 4); }

// One text row's cells from its wire form: per field a 4-byte big-endian
// length (-1 for NULL) and the bytes.
std::string row_text(std::string_view wire) {
  std::string out;
  size_t at = 0;
  bool first = true;
  while (at + 4 <= wire.size()) {
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(wire[at + i])); };
    const auto len = static_cast<int32_t>(b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3));
    at += 4;
    if (!first) out += '|';
    first = false;
    if (len < 0) {
      out += "NULL";
      continue;
    }
    out.append(wire.substr(at, static_cast<size_t>(len)));
    at += static_cast<size_t>(len);
  }
  return out;
}

class ValueOrderRowsTest : public testing::SessionFixture {
 protected:
  std::string outcome(const std::string& sql) {
    auto r = run(sql);
    if (!r) return "ERROR " + info_of(r).code;
    if (r->empty()) return "OK";
    auto* q = r->front().get<results::QueryResponse>();
    if (q == nullptr) return "OK";
    std::string out;
    while (auto row = q->rows->next()) {
      if (!*row) return "ERROR " + info_of(*row).code;
      if (!out.empty()) out += ',';
      out += row_text((**row).values);
    }
    return out;
  }
};

TEST_F(ValueOrderRowsTest, AnswersAsPostgres) {
  const auto rows = table_rows();
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    const std::string& want = row[3].empty() ? row[1] : row[3];
    EXPECT_EQ(outcome(row[0]), want) << row[0];
  }
}

}  // namespace
}  // namespace morvalen_pgserver
