// Renders a file of requests for tests/oracle_datetime.py, which compares
// the answers with a live PostgreSQL 15. Without MORVALEN_DATETIME_DUMP set
// to the request file's path the test is skipped.
//
// One request per line, fields separated by tabs; the answer to each goes on
// the same line number of "<path>.out":
//   zones                                   every zone name, joined by "|"
//   tstz      <zone> <DateStyle> <UTC text>  the instant shown in the zone
//   timestamp <DateStyle> <text>             the timestamp read and shown
//   date      <DateStyle> <text>             the date read and shown
//   time      <text>                         the time read
//   interval  <text>                         the interval read and shown
// A failure is answered with "ERROR", the error kind and its message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "morvalen_core/timezone.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/interval.h"

namespace morvalen_pgplan {
namespace {

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

std::string failure(const Error& e) {
  return "ERROR\t" + std::string(error_kind_name(e.kind())) + "\t" + e.message();
}

std::string answer(const std::vector<std::string>& f) {
  const std::string& kind = f[0];
  if (kind == "zones") {
    std::string out;
    for (const auto& name : morvalen_core::timezone::zone_names()) {
      if (!out.empty()) out += '|';
      out += name;
    }
    return out;
  }
  if (kind == "tstz" && f.size() == 4) {
    auto zone = TimeZoneSetting::parse(f[1]);
    if (!zone) return "ERROR\tunknown zone";
    auto micros = parse_timestamp(f[3]);
    if (!micros) return failure(micros.error());
    return render_timestamptz_styled(*micros, *zone, DateStyle::parse(f[2]));
  }
  if (kind == "timestamp" && f.size() == 3) {
    auto micros = parse_timestamp(f[2]);
    if (!micros) return failure(micros.error());
    return render_timestamp_styled(render_timestamp(*micros), DateStyle::parse(f[1]));
  }
  if (kind == "date" && f.size() == 3) {
    auto date = parse_date_era(f[2]);
    if (!date) return "ERROR";
    return render_date_styled(render_date_pg(*date), DateStyle::parse(f[1]));
  }
  if (kind == "time" && f.size() == 2) {
    auto time = parse_time(f[1]);
    return time ? *time : failure(time.error());
  }
  if (kind == "interval" && f.size() == 2) {
    auto iv = parse_interval(f[1]);
    return iv ? render_interval(*iv) : failure(iv.error());
  }
  return "ERROR\tbad request";
}

TEST(DatetimeDump, AnswersRequests) {
  const char* path = std::getenv("MORVALEN_DATETIME_DUMP");
  if (path == nullptr) GTEST_SKIP() << "MORVALEN_DATETIME_DUMP is not set";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::ofstream out(std::string(path) + ".out");
  std::string line;
  while (std::getline(in, line)) out << answer(fields_of(line)) << '\n';
}

}  // namespace
}  // namespace morvalen_pgplan
