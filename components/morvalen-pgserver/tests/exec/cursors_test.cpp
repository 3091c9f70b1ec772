// FETCH through the per-statement driver when the client asks for binary
// results: the rows are encoded again from the values the cursor kept.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "morvalen_pgserver/lib.h"
#include "morvalen_storage/storage.h"
#include "../session_fixture.h"
#include "../test_support.h"

namespace morvalen_pgserver {
namespace {

using testing::info_of;
using Responses = PgHandler::Responses;
namespace results = halvern::api::results;

class CursorTest : public testing::SessionFixture {
 protected:
  // The fetched rows' formats and values.
  struct Fetched {
    std::vector<results::FieldFormat> formats;
    std::vector<std::string> rows;
  };
  Fetched fetch(std::string text) {
    Fetched out;
    auto r = run(std::move(text));
    EXPECT_TRUE(r) << info_of(r).message;
    if (!r) return out;
    auto* q = r->front().get<results::QueryResponse>();
    EXPECT_NE(q, nullptr);
    if (q == nullptr) return out;
    for (const auto& f : *q->schema) out.formats.push_back(f.format);
    while (auto row = q->rows->next()) {
      EXPECT_TRUE(*row);
      if (*row) out.rows.push_back((**row).values);
    }
    return out;
  }
};

TEST_F(CursorTest, BinaryResultsAreEncodedAgain) {
  ok("CREATE TABLE n (a int4, b text)");
  ok("INSERT INTO n VALUES (7, 'x'), (8, NULL)");
  ok("BEGIN");
  ok("DECLARE c SCROLL CURSOR FOR SELECT a, b FROM n ORDER BY a");
  session_->binary_results.store(true);
  auto binary = fetch("FETCH 2 FROM c");
  EXPECT_EQ(binary.formats,
            (std::vector{results::FieldFormat::Binary, results::FieldFormat::Binary}));
  ASSERT_EQ(binary.rows.size(), 2u);
  EXPECT_EQ(binary.rows[0], std::string("\0\0\0\4\0\0\0\7\0\0\0\1x", 13));
  EXPECT_EQ(binary.rows[1], std::string("\0\0\0\4\0\0\0\x08\xff\xff\xff\xff", 12));
  session_->binary_results.store(false);
  auto text = fetch("FETCH BACKWARD 1 FROM c");
  EXPECT_EQ(text.formats, (std::vector{results::FieldFormat::Text, results::FieldFormat::Text}));
  ASSERT_EQ(text.rows.size(), 1u);
  EXPECT_EQ(text.rows[0], std::string("\0\0\0\0017\0\0\0\1x", 10));
  ok("COMMIT");
}

// The first column of each fetched text row, as a number.
std::vector<int64_t> numbers(const std::vector<std::string>& rows) {
  std::vector<int64_t> out;
  for (const std::string& r : rows) out.push_back(std::stoll(r.substr(4)));
  return out;
}

std::vector<int64_t> span(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t v = from; v <= to; ++v) out.push_back(v);
  return out;
}

// A cursor over more rows than DECLARE pulls at once reads the rest as it
// moves: moves across that point and to the end answer the rows of the
// whole result, a forward-only cursor keeps none of the rows it passed, a
// scrollable one goes back over all of them.
TEST_F(CursorTest, RowsBeyondTheFirstAreReadAsTheCursorMoves) {
  ok("BEGIN");
  ok("DECLARE f NO SCROLL CURSOR FOR SELECT g FROM generate_series(1, 10000) g");
  EXPECT_EQ(numbers(fetch("FETCH 4090 FROM f").rows), span(1, 4090));
  EXPECT_EQ(numbers(fetch("FETCH 10 FROM f").rows), span(4091, 4100));
  EXPECT_EQ(numbers(fetch("FETCH RELATIVE 0 FROM f").rows), span(4100, 4100));
  EXPECT_EQ(numbers(fetch("FETCH ABSOLUTE 9000 FROM f").rows), span(9000, 9000));
  {
    std::lock_guard lock(session_->cursors.mu);
    EXPECT_LE(session_->cursors.value.at("f").rows.size(), 1u);
  }
  EXPECT_EQ(info_of(run("FETCH ABSOLUTE 8999 FROM f")).code, "55000");
  ok("ROLLBACK");

  ok("BEGIN");
  ok("DECLARE f NO SCROLL CURSOR FOR SELECT g FROM generate_series(1, 10000) g");
  auto moved = run("MOVE ALL IN f");
  ASSERT_TRUE(moved) << info_of(moved).message;
  EXPECT_TRUE(fetch("FETCH NEXT FROM f").rows.empty());
  ok("ROLLBACK");

  ok("BEGIN");
  ok("DECLARE s SCROLL CURSOR FOR SELECT g FROM generate_series(1, 10000) g");
  EXPECT_EQ(numbers(fetch("FETCH ABSOLUTE 5000 FROM s").rows), span(5000, 5000));
  EXPECT_EQ(numbers(fetch("FETCH ABSOLUTE 10 FROM s").rows), span(10, 10));
  EXPECT_EQ(numbers(fetch("FETCH ABSOLUTE -1 FROM s").rows), span(10000, 10000));
  EXPECT_EQ(numbers(fetch("FETCH RELATIVE -5995 FROM s").rows), span(4005, 4005));
  EXPECT_TRUE(fetch("FETCH ABSOLUTE 10001 FROM s").rows.empty());
  EXPECT_EQ(numbers(fetch("FETCH PRIOR FROM s").rows), span(10000, 10000));
  ok("COMMIT");
}

}  // namespace
}  // namespace morvalen_pgserver
