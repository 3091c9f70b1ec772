/*
 * Tests the in-memory log buffer, the text form of its entries and the getLog command that serves
 * them. Entries enter through append, which adds the severity and the current time; tail hands
 * them back oldest first, and get_log turns each into one line of text. Most checks call get_log
 * directly with a context holding the buffer, and one goes through dispatch.
 */
#include "morvalen_commands/logbuf.h"

#include <gtest/gtest.h>

#include <chrono>

#include "morvalen_commands/lib.h"

namespace morvalen_commands::logbuf {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

constexpr int64_t kY2k = 946684800000;  // 2000-01-01T00:00:00Z in ms

TEST(LogBufferTest, Timestamps) {
  // Trailing zeros of the fraction are dropped, so 500 ms prints as .5 and 7 ms as .007. Times
  // before 1970 round down: -1 is the last millisecond of 1969. 3723004 ms is 1 h 2 min 3.004 s,
  // added to a leap day. Outside years 0 to 9999 the result is empty.
  const std::pair<int64_t, const char*> cases[] = {
      {kY2k, "2000-01-01T00:00:00Z"},
      {kY2k + 500, "2000-01-01T00:00:00.5Z"},
      {kY2k + 120, "2000-01-01T00:00:00.12Z"},
      {kY2k + 123, "2000-01-01T00:00:00.123Z"},
      {kY2k + 7, "2000-01-01T00:00:00.007Z"},
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951782400000 + 3723004, "2000-02-29T01:02:03.004Z"},
      {-62167219200000, "0000-01-01T00:00:00Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {-62167219200001, ""},
      {253402300800000, ""},
      {INT64_MIN, ""},
      {INT64_MAX, ""},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_timestamp(ms), text) << ms;
  EXPECT_EQ(format_line(LogEntry{"I", "CONTROL", "MorvalenDB (core) 1.0 started", kY2k + 500}),
            "2000-01-01T00:00:00.5Z I CONTROL MorvalenDB (core) 1.0 started");
  // A time that cannot be printed leaves its separating space, so the line starts with a blank.
  EXPECT_EQ(format_line(LogEntry{"I", "NETWORK", "x", INT64_MAX}), " I NETWORK x");
}

TEST(LogBufferTest, RingKeepsTheLatest5000) {
  LogBuffer buffer;
  for (int i = 1; i <= 5001; ++i) buffer.append("NETWORK", "line " + std::to_string(i));
  std::vector<LogEntry> all = buffer.tail();
  ASSERT_EQ(all.size(), 5000u);
  EXPECT_EQ(all.front().message, "line 2");
  EXPECT_EQ(all.back().message, "line 5001");
  EXPECT_EQ(all.back().severity, "I");
  EXPECT_EQ(all.back().component, "NETWORK");

  // Zero asks for no lines, while leaving the count out asks for all; a count above the size
  // returns what there is.
  EXPECT_TRUE(buffer.tail(0).empty());
  std::vector<LogEntry> last = buffer.tail(2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].message, "line 5000");
  EXPECT_EQ(buffer.tail(5000).size(), 5000u);
  EXPECT_EQ(buffer.tail(99999).size(), 5000u);

  CommandContext ctx;
  // The buffer lives on the stack, so the empty deleter keeps the shared pointer from freeing it.
  ctx.log_buffer = std::shared_ptr<LogBuffer>(&buffer, [](LogBuffer*) {});
  auto reply = diagnostics::get_log(BsonDocument{{"getLog", "global"}}, ctx);
  ASSERT_TRUE(reply);
  // Counts the lines still held, 5000, and not the 5001 appended.
  EXPECT_EQ(*reply->get("totalLinesWritten"), BsonValue(int32_t{5000}));
  const BsonArray& lines = reply->get("log")->as_array();
  ASSERT_EQ(lines.size(), 5000u);
  EXPECT_TRUE(lines[0].as_string().ends_with(" I NETWORK line 2"));
}

TEST(LogBufferTest, GetLogShapes) {
  CommandContext ctx;
  // Without a buffer the command still succeeds, with an empty log.
  EXPECT_EQ(*diagnostics::get_log(BsonDocument{{"getLog", "global"}}, ctx),
            (BsonDocument{{"totalLinesWritten", int32_t{0}}, {"log", BsonArray{}}, {"ok", 1.0}}));

  ctx.log_buffer = std::make_shared<LogBuffer>();
  const auto before = std::chrono::system_clock::now();
  ctx.log_buffer->append("CONTROL", "MorvalenDB (core) 1.0 started");
  ctx.log_buffer->append("NETWORK", "connection accepted from 127.0.0.1:5000 #1");
  auto global = diagnostics::get_log(BsonDocument{{"getLog", "global"}}, ctx);
  auto star = diagnostics::get_log(BsonDocument{{"getLog", "*"}}, ctx);
  ASSERT_TRUE(global);
  EXPECT_EQ(*global, *star);
  ASSERT_EQ(global->size(), 3u);
  EXPECT_EQ(global->at(0).first, "totalLinesWritten");
  EXPECT_EQ(global->at(1).first, "log");
  EXPECT_EQ(global->at(2).first, "ok");
  const BsonArray& lines = global->get("log")->as_array();
  ASSERT_EQ(lines.size(), 2u);
  const std::string& first = lines[0].as_string();
  // The time text contains no space, so the first one marks where it ends.
  const size_t space = first.find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_EQ(first.substr(space), " I CONTROL MorvalenDB (core) 1.0 started");
  // The stamp is the wall clock at append time, to the millisecond.
  const int64_t stamp = ctx.log_buffer->tail(1).front().time_ms;
  // Rounded down because the stamp has whole milliseconds and could otherwise appear earlier than
  // the start.
  const int64_t at_start =
      std::chrono::floor<std::chrono::milliseconds>(before.time_since_epoch()).count();
  EXPECT_GE(stamp, at_start);
  EXPECT_LT(stamp - at_start, 60'000);
  EXPECT_EQ(first.substr(0, space), format_timestamp(ctx.log_buffer->tail().front().time_ms));

  // Reachable by name through dispatch.
  CommandContext dispatched;
  dispatched.log_buffer = ctx.log_buffer;
  EXPECT_EQ(dispatch(BsonDocument{{"getLog", "startupWarnings"}}, dispatched), *global);
}

}  // namespace
}  // namespace morvalen_commands::logbuf
