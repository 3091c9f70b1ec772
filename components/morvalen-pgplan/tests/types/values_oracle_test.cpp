// Our value readers and writers against texts recorded from PostgreSQL 15
// (data/oracle_values.inc; oracle_values.py re-checks the table against a
// live server). One runner, one row per case.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "morvalen_pgplan/bytea.h"
#include "morvalen_pgplan/geo.h"
#include "morvalen_pgplan/geometry.h"
#include "morvalen_pgplan/json.h"
#include "morvalen_pgplan/net.h"
#include "morvalen_pgplan/uuid.h"

namespace morvalen_pgplan {
namespace {

// The included file has to supply a string literal, which becomes the initializer here.
constexpr std::string_view kTable =
#include "../data/oracle_values.inc"
    ;

// Kinds with one input ignore b; encode and decode read it as the format name, exists and path as
// a key, contains and equal as a second JSON text.
struct Row {
  std::string kind, a, b, expected;
};

// Splits the table into lines and each line at its tabs.
std::vector<Row> rows() {
  std::vector<Row> out;
  size_t pos = 0;
  while (pos < kTable.size()) {
    size_t end = kTable.find('\n', pos);
    // A last line without a newline still counts; pos then passes the end and the loop stops.
    if (end == std::string_view::npos) end = kTable.size();
    const std::string_view line = kTable.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    std::vector<std::string> cells;
    size_t start = 0;
    // Empty cells are kept, so a row with an unused b still has four cells.
    while (true) {
      const size_t tab = line.find('\t', start);
      cells.emplace_back(
          line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    // A line with any other number of cells is left out without a message, so an extra tab in a
    // row removes it from the test.
    if (cells.size() == 4) out.push_back({cells[0], cells[1], cells[2], cells[3]});
  }
  return out;
}

// The SQLSTATEs the session gives these kinds.
std::string_view sqlstate(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidText:
      return "22P02";
    case ErrorKind::NumericOutOfRange:
      return "22003";
    case ErrorKind::InvalidParameter:
      return "22023";
    case ErrorKind::UntranslatableCharacter:
      return "22P05";
    default:
      // Not a real SQLSTATE, so an error kind missing above shows up in the mismatch message.
      return "?????";
  }
}

std::string error_text(const Error& e) {
  return "ERROR " + std::string(sqlstate(e.kind())) + ": " + e.display();
}

// Gives the value's text through f, or the error text when there is no value, so a recorded error
// is compared just like a recorded result.
template <typename T, typename F>
std::string render(const Result<T>& r, F&& f) {
  return r ? f(*r) : error_text(r.error());
}

std::string bool_text(bool b) { return b ? "t" : "f"; }

Result<json::Json> jsonb_value(std::string_view text) {
  auto parsed = json::parse(text);
  if (parsed) return std::move(*parsed);
  if (parsed.error() == json::ParseFailure::NullCodePoint) {
    return std::unexpected(Error::untranslatable_character("unsupported Unicode escape sequence"));
  }
  return std::unexpected(Error::invalid_text("invalid input syntax for type json"));
}

Result<std::string> jsonb_text(const json::Json& value) {
  std::string out;
  if (auto r = json::write_jsonb(value, out); !r) return std::unexpected(r.error());
  return out;
}

// Produces our text for one row. Kinds that do not take JSON operands return from their own
// branch; the remaining ones fall through to the shared JSON parsing below, so a new kind with
// other input must be placed before it.
std::string ours(const Row& row) {
  const std::string& a = row.a;
  const std::string& b = row.b;
  const auto id = [](const std::string& s) { return s; };
  if (row.kind == "float8") {
    const auto parsed = geo::parse_float8(a);
    switch (parsed.outcome) {
      case geo::Float8Parse::Outcome::Value:
        return geo::float8_text(parsed.value);
      case geo::Float8Parse::Outcome::OutOfRange:
        return "ERROR 22003: \"" + a + "\" is out of range for type double precision";
      case geo::Float8Parse::Outcome::Invalid:
        return "ERROR 22P02: invalid input syntax for type double precision: \"" + a + "\"";
    }
  }
  if (row.kind == "box") return render(geo::parse_box(a), geo::box_text);
  if (row.kind == "inet") {
    return render(net::normalize_inet(a),
                  [](const std::string& s) { return net::text_out(s, false); });
  }
  // Shows the normalized form itself, where the inet kind passes it on through text_out.
  if (row.kind == "inet_text") return render(net::normalize_inet(a), id);
  if (row.kind == "cidr") {
    return render(net::normalize_cidr(a),
                  [](const std::string& s) { return net::text_out(s, true); });
  }
  if (row.kind == "bytea")
    return render(bytea::parse(morvalen_core::BsonValue(a)), bytea::render_hex);
  if (row.kind == "encode") {
    auto bytes = bytea::parse(morvalen_core::BsonValue(a));
    // The input bytes are read before the format is looked at, so an error in a is the one
    // reported.
    if (!bytes) return error_text(bytes.error());
    return render(bytea::encode(*bytes, b), id);
  }
  if (row.kind == "decode") return render(bytea::decode(a, b), bytea::render_hex);
  if (row.kind == "uuid") {
    auto u = parse_uuid(a);
    // parse_uuid returns only an optional, so the error text is put together here.
    return u ? *u : "ERROR 22P02: invalid input syntax for type uuid: \"" + a + "\"";
  }
  if (row.kind == "json") {
    // A json value keeps the text that was read.
    return render(jsonb_value(a), [&](const json::Json&) { return a; });
  }
  if (row.kind == "jsonb") {
    auto v = jsonb_value(a);
    if (!v) return error_text(v.error());
    return render(jsonb_text(*v), id);
  }
  if (row.kind == "geometry_hex") return render(geometry::from_text(a), geometry::to_hex);
  if (row.kind == "geometry_text") {
    return render(geometry::from_text(a),
                  [](const geometry::Geometry& g) { return geometry::to_wkt(g, false); });
  }
  // From here a must be JSON, and its error is reported before b is looked at. An unknown kind is
  // therefore named only when both cells parse.
  auto left = jsonb_value(a);
  if (!left) return error_text(left.error());
  if (row.kind == "exists") return bool_text(json::contains_key(*left, b));
  if (row.kind == "path") {
    const json::Json* m = json::member(*left, b);
    // A missing key gives a null pointer, shown as SQL NULL.
    if (m == nullptr) return "NULL";
    return render(jsonb_text(*m), id);
  }
  auto right = jsonb_value(b);
  if (!right) return error_text(right.error());
  if (row.kind == "contains") return render(json::contains(*left, *right), bool_text);
  if (row.kind == "equal") return render(json::equal(*left, *right), bool_text);
  return "unknown kind " + row.kind;
}

TEST(ValuesOracle, RecordedPostgresTexts) {
  const auto table = rows();
  // Without this floor, a table that came out empty or mostly dropped would pass with little or
  // nothing compared.
  ASSERT_GT(table.size(), 200u);
  for (const auto& row : table) {
    EXPECT_EQ(ours(row), row.expected) << row.kind << " '" << row.a << "' '" << row.b << "'";
  }
}

}  // namespace
}  // namespace morvalen_pgplan
