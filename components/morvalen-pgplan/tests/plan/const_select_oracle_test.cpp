// Constant SELECTs, generate_series forms and set operations against the
// rows PostgreSQL 15 gives (data/oracle_const_select.inc;
// oracle_const_select.py re-checks the table against a live server). Each
// statement is planned, and the plan's rows are worked out here the way
// the plan describes them (series values through the filter, order, cut
// and output expressions; set operations over their arms' rows), so a
// plan that drops or misreads a clause shows as different rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_core/query.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/column_expr.h"
#include "morvalen_pgplan/order.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgplan/tzsetting.h"
#include "../oracle_table.h"
#include "plan_tables.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

constexpr std::string_view kTable =
#include "../data/oracle_const_select.inc"
    ;

// Rows of typed values.
struct Rows {
  std::vector<std::string> types;
  std::vector<std::vector<BsonValue>> rows;
};
using Eval = Result<Rows>;

// The t and f are how PostgreSQL prints a bool, whereas casting one to text gives true and false,
// hence the case ahead of cast_value. A value that does not cast to a string yields a marker, so
// the row shows as different instead of stopping the test.
std::string cell_text(const BsonValue& v, const std::string& type) {
  if (v.is_null()) return "NULL";
  if (type == "bool" && v.is_bool()) return v.as_bool() ? "t" : "f";
  auto text = cast_value(v, "text");
  return text && text->is_string() ? text->as_string() : "<no text>";
}

// Also the identity of a row: dedupe and setop_rows compare these texts, so two NULLs in the same
// column count as equal, as they do in DISTINCT and set operations.
std::string row_text(const Rows& r, size_t i) {
  std::string out;
  for (size_t c = 0; c < r.rows[i].size(); ++c) {
    if (c > 0) out += '|';
    out += cell_text(r.rows[i][c], c < r.types.size() ? r.types[c] : "text");
  }
  return out;
}

// Drops offset rows, then keeps at most limit. Negative numbers count as 0 and an offset past the
// end empties the rows; with 5 rows, offset 2 and limit 2 leave the third and fourth.
void cut(Rows& r, int64_t offset, std::optional<int64_t> limit) {
  auto& rows = r.rows;
  const size_t skip =
      std::min<size_t>(static_cast<size_t>(std::max<int64_t>(offset, 0)), rows.size());
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(skip));
  // Resizes only to shrink, since a limit above the row count would otherwise pad the result with
  // empty rows.
  if (limit && static_cast<size_t>(std::max<int64_t>(*limit, 0)) < rows.size())
    rows.resize(static_cast<size_t>(std::max<int64_t>(*limit, 0)));
}

// Keeps the first row of each group of equal texts.
void dedupe(Rows& r) {
  std::vector<std::vector<BsonValue>> kept;
  std::vector<std::string> seen;
  for (size_t i = 0; i < r.rows.size(); ++i) {
    const std::string t = row_text(r, i);
    if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
    seen.push_back(t);
    kept.push_back(r.rows[i]);
  }
  r.rows = std::move(kept);
}

// Declared early because setop_rows evaluates its arms through it, and an arm may itself be a set
// operation.
Eval evaluate(const Statement& plan);

Eval series_rows(const Select& plan) {
  const Series& series = *plan.series;
  std::vector<BsonDocument> docs;
  for (int64_t v : series.values()) {
    BsonDocument doc;
    // Values that fit are stored as int32, so a plain series column carries an int4 value; from
    // 2147483648 up they stay int64.
    if (v >= INT32_MIN && v <= INT32_MAX)
      doc.set(series.name, BsonValue(static_cast<int32_t>(v)));
    else
      doc.set(series.name, BsonValue(v));
    auto m = morvalen_core::query::matches(doc, plan.filter, {});
    if (!m) return std::unexpected(Error::internal("filter failed"));
    if (*m) docs.push_back(std::move(doc));
    if (docs.size() > 10000) return std::unexpected(Error::internal("series too long"));
  }
  // Every key is on the series field: the first one orders the rows.
  if (!plan.order.empty()) {
    const bool ascending = plan.order[0].ascending;
    std::stable_sort(docs.begin(), docs.end(), [&](const BsonDocument& a, const BsonDocument& b) {
      const Ordering o = compare_constants(*a.get(series.name), *b.get(series.name));
      return ascending ? o == Ordering::Less : o == Ordering::Greater;
    });
  }
  Rows out;
  for (size_t c = 0; c < plan.columns.size(); ++c) {
    const auto& e = plan.column_exprs[c];
    // A plain column keeps this default; a cast takes the last type of its chain, since that is
    // what the value ends as.
    std::string type = "int4";
    if (e && e->is<ColumnExpr::Const>()) type = std::get<ColumnExpr::Const>(e->value).type;
    if (e && e->is<ColumnExpr::Cast>()) type = std::get<ColumnExpr::Cast>(e->value).casts.back();
    if (e && e->is<ColumnExpr::Row>()) type = std::get<ColumnExpr::Row>(e->value).result_type;
    out.types.push_back(type);
  }
  for (const BsonDocument& doc : docs) {
    std::vector<BsonValue> row;
    for (size_t c = 0; c < plan.columns.size(); ++c) {
      const auto& e = plan.column_exprs[c];
      Result<BsonValue> v = BsonValue();
      if (!e) {
        const BsonValue* f = doc.get(plan.columns[c].second);
        v = f != nullptr ? *f : BsonValue();
      } else if (e->is<ColumnExpr::Const>()) {
        v = std::get<ColumnExpr::Const>(e->value).value;
      } else if (e->is<ColumnExpr::Row>()) {
        v = apply_row_expr(*e, doc);
      } else {
        v = apply_column_expr(*e, *doc.get(series.name), TimeZoneSetting::utc());
      }
      if (!v) return std::unexpected(std::move(v.error()));
      row.push_back(std::move(*v));
    }
    out.rows.push_back(std::move(row));
  }
  // Must precede the cut, because LIMIT counts distinct rows: outputs 1, 1, 2 with limit 2 give 1
  // and 2, not 1 alone.
  if (plan.distinct.kind != DistinctSpec::Kind::None) dedupe(out);
  cut(out, plan.offset, plan.limit);
  return out;
}

Eval setop_rows(const SetOpSelect& plan) {
  auto left = evaluate(*plan.left);
  if (!left) return left;
  auto right = evaluate(*plan.right);
  if (!right) return right;
  Rows out{left->types, {}};
  std::map<std::string, int> in_right;
  for (size_t i = 0; i < right->rows.size(); ++i) ++in_right[row_text(*right, i)];
  if (plan.op == SetOpKind::Union) {
    out.rows = left->rows;
    out.rows.insert(out.rows.end(), right->rows.begin(), right->rows.end());
  } else {
    for (size_t i = 0; i < left->rows.size(); ++i) {
      // operator[] gives 0 for a text the right arm lacks. With ALL each match uses up one right
      // row: for left 1, 1, 2 and right 1, INTERSECT ALL keeps one 1 and EXCEPT ALL keeps 1 and 2.
      // Without ALL the count stays, so both 1s are treated alike and dedupe folds the survivors.
      int& n = in_right[row_text(*left, i)];
      const bool found = n > 0;
      if (plan.all && found) --n;
      if (found == (plan.op == SetOpKind::Intersect)) out.rows.push_back(left->rows[i]);
    }
  }
  if (!plan.all) dedupe(out);
  std::stable_sort(out.rows.begin(), out.rows.end(), [&](const auto& a, const auto& b) {
    for (const SetOpOrder& k : plan.order) {
      const BsonValue& x = a[k.column];
      const BsonValue& y = b[k.column];
      // A NULL against a non-NULL is settled by nulls_last alone, before ascending is looked at,
      // so DESC does not flip it.
      if (x.is_null() != y.is_null()) return x.is_null() != k.nulls_last;
      const Ordering o = compare_constants(x, y);
      if (o == Ordering::Less) return k.ascending;
      if (o == Ordering::Greater) return !k.ascending;
    }
    return false;
  });
  cut(out, plan.offset, plan.limit);
  return out;
}

Eval evaluate(const Statement& plan) {
  if (plan.is<ConstSelect>()) {
    const ConstSelect& c = plan.as<ConstSelect>();
    Rows out;
    std::vector<BsonValue> row;
    for (const ConstColumn& col : c.columns) {
      if (col.col.kind != ConstCol::Kind::Value)
        return std::unexpected(Error::internal("a deferred column"));
      out.types.push_back(col.type);
      row.push_back(col.col.value);
    }
    if (c.where_holds) out.rows.push_back(std::move(row));
    return out;
  }
  if (plan.is<Statement::ConstRows>()) {
    const auto& c = plan.as<Statement::ConstRows>();
    return Rows{c.types, c.rows};
  }
  // A Select that reads a table has no series and falls through to the error below.
  if (plan.is<Select>() && plan.as<Select>().series) return series_rows(plan.as<Select>());
  if (plan.is<SetOpSelect>()) return setop_rows(plan.as<SetOpSelect>());
  return std::unexpected(Error::internal("a plan this test does not evaluate"));
}

// Gives ERROR and the SQLSTATE when planning fails, a text starting with ! when the evaluator
// cannot run the plan, - for no rows, and otherwise the row texts joined by semicolons.
std::string result_text(const std::string& sql) {
  auto plan = plan_tables::plan(sql);
  if (!plan) return "ERROR " + std::string(oracle_table::sqlstate(plan.error().kind()));
  auto rows = evaluate(*plan);
  if (!rows) return "! " + rows.error().debug();
  std::vector<std::string> texts;
  for (size_t i = 0; i < rows->rows.size(); ++i) texts.push_back(row_text(*rows, i));
  std::string upper = sql;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Without ORDER BY the row order is unspecified, so the texts are sorted before they are
  // compared. The search covers the whole statement, so an ORDER BY inside a subquery also keeps
  // the plan's order.
  if (upper.find("ORDER BY") == std::string::npos) std::sort(texts.begin(), texts.end());
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : ";") + t;
  return out.empty() ? "-" : out;
}

TEST(ConstSelectOracleTest, RowsMatchPostgres) {
  const auto rows = oracle_table::rows(kTable, 4);
  ASSERT_GE(rows.size(), 60u);
  for (const auto& row : rows) {
    // A row with a note in its third field expects the fourth field instead of the second, and
    // prints the note on failure.
    const std::string& expected = row[2].empty() ? row[1] : row[3];
    EXPECT_EQ(result_text(row[0]), expected)
        << row[0] << (row[2].empty() ? "" : " (" + row[2] + ")");
  }
}

}  // namespace
}  // namespace morvalen_pgplan
