// The JSON and hstore operators, range constructors and accessors and the
// composite casts against results recorded from PostgreSQL 15
// (data/oracle_json_ops.inc; oracle_json_ops.py re-checks the table against
// a live server and describes its columns). Each row's operands are cast
// from their literal text, the operation is called directly on the values,
// and the result is rendered as PostgreSQL's text output would be.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "morvalen_pgplan/array_literal.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/hstore_ops.h"
#include "morvalen_pgplan/json_ops.h"
#include "morvalen_pgplan/range_fold.h"
#include "morvalen_pgplan/registry.h"
#include "../oracle_table.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonValue;

constexpr std::string_view kTable =
#include "../data/oracle_json_ops.inc"
    ;

// The types oracle_json_ops.py creates in the oracle.
void install_session_types() {
  set_user_base_types({{"hstore", 16430, true}});
  set_extension_types({"hstore"});
  set_user_types({{"mood", 16440, {"sad", "happy"}}});
  set_user_composites({{"trio", 16450, {{"a", "int4"}, {"b", "text"}, {"c", "int4"}}},
                       {"moodpair", 16451, {{"m", "mood"}, {"d", "numeric"}}}});
}

struct Operand {
  std::string type;  // empty for an untyped literal or NULL
  Result<BsonValue> value;
};

Operand operand(const std::string& cell) {
  if (cell == "N") return {"", BsonValue()};
  const size_t colon = cell.find(':');
  const std::string type = cell.substr(0, colon);
  BsonValue text(cell.substr(colon + 1));
  if (type == "u") return {"", std::move(text)};
  return {type, cast_value(std::move(text), type)};
}

// PostgreSQL's text output of a result.
std::string output(const BsonValue& v) {
  if (v.is_null()) return "NULL";
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  if (v.is_array()) return render_array(v.as_array());
  auto t = cast_value(v, "text");
  return t && t->is_string() ? t->as_string() : "<no text>";
}

Result<BsonValue> evaluate(const std::string& what, const std::vector<Operand>& operands) {
  std::vector<BsonValue> values;
  for (const Operand& o : operands) {
    if (!o.value) return o.value;
    values.push_back(*o.value);
  }
  const Operand& left = operands[0];
  if (what.starts_with("cast:")) return cast_value(values[0], what.substr(5));
  if (what.starts_with("call:")) {
    const std::string name = what.substr(5);
    if (auto a = range_accessor_fold(name, values[0], left.type)) {
      if (!*a) return std::unexpected(a->error());
      return (*a)->value;
    }
    RangeConstructorForm form;
    form.single_string_literal = values.size() == 1 && left.type.empty() && values[0].is_string();
    auto r = range_constructor_fold(name, values, form);
    if (!r) return std::unexpected(Error::unsupported("function " + name + "()"));
    return *r;
  }
  if (left.type == "hstore") {
    return hstore_operator(what, values[0], values[1], operands[1].type == "hstore");
  }
  return json_operator(what, left.type, values[0], values[1]);
}

TEST(JsonOpsOracle, MatchesPostgres) {
  install_session_types();
  size_t checked = 0;
  for (const auto& row : oracle_table::rows(kTable, 5)) {
    const std::string &what = row[0], &mark = row[3], &expected = row[4];
    SCOPED_TRACE(what + " " + row[1] + " " + row[2]);
    std::vector<Operand> operands{operand(row[1])};
    if (!row[2].empty()) operands.push_back(operand(row[2]));
    const Result<BsonValue> got = evaluate(what, operands);
    // Deliberate differences are run (they must not crash) but not compared.
    if (mark == "diff") continue;
    ++checked;
    const std::string text =
        got ? output(*got) : "ERROR " + std::string(oracle_table::sqlstate(got.error().kind()));
    EXPECT_EQ(text, expected) << (got ? "" : got.error().debug());
  }
  clear_registries();
  EXPECT_GT(checked, 200u);
}

}  // namespace
}  // namespace morvalen_pgplan
