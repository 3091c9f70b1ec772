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

}  // namespace
}  // namespace morvalen_pgserver
