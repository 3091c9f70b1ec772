// The sides of a join: reading them, their join keys and their filters.
#include "rows/join_sides.h"

#include <utility>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/order.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/stored_row.h"
#include "morvalen_pgplan/untyped.h"
#include "morvalen_pgserver/group_rows.h"
#include "morvalen_pgserver/select_rows.h"

namespace morvalen_pgserver::join_sides {
namespace {

using morvalen_pgplan::Ordering;

// Field names that mark a one-field document as a wrapper around an OID; append_join_key looks
// through both.
constexpr std::string_view kRegtypeOid = "__regtype_oid";
constexpr std::string_view kRegclassOid = "__regclass_oid";

// The join identity of a key: a regtype or regclass value is its OID.
void append_join_key(std::string& out, const BsonValue& v) {
  // Only a document whose sole field is one of the two names and holds an integer is unwrapped.
  // {"__regclass_oid": 16384} then gets the key of the bare integer 16384, so the two can join.
  // Anything else, including a wrapper with a second field, keeps the identity of the whole
  // document.
  if (v.is_document() && v.as_document().size() == 1) {
    const auto& [name, inner] = v.as_document().at(0);
    if ((name == kRegtypeOid || name == kRegclassOid) && (inner.is_int64() || inner.is_int32())) {
      append_identity(out, &inner);
      return;
    }
  }
  append_identity(out, &v);
}

// Only the two integer types answer here. A double, a string or a stored null gives none, which
// sends the caller back to the full comparison.
std::optional<int64_t> stored_integer(const morvalen_core::RawElement& e) {
  if (e.type == morvalen_core::BsonType::kInt32) return e.as_int32();
  if (e.type == morvalen_core::BsonType::kInt64) return e.as_int64();
  return std::nullopt;
}

// The answer of keeps for a stored integer compared with an integer
// constant, read where the row lies without building a value; none for
// any other pair, left to keeps. Two integers compare exactly in both.
std::optional<bool> integer_kept(const JoinPred& p,
                                 const std::optional<morvalen_core::RawElement>& e,
                                 const std::optional<BsonValue>& typed,
                                 const morvalen_pgplan::EnumOrder* labels) {
  // A missing field has to reach keeps, which alone answers IsNull, and a column with labels is
  // ordered by them rather than by integer value.
  if (!e || labels != nullptr) return std::nullopt;
  // The typed constant wins over the one in the predicate, the same choice keeps makes; the two
  // must agree or the shortcut would change results.
  const BsonValue& constant = typed ? *typed : p.value;
  std::optional<int64_t> c;
  if (constant.is_int32()) c = constant.as_int32();
  if (constant.is_int64()) c = constant.as_int64();
  if (!c) return std::nullopt;
  const std::optional<int64_t> v = stored_integer(*e);
  if (!v) return std::nullopt;
  switch (p.op) {
    case JoinPredOp::Eq:
      return *v == *c;
    case JoinPredOp::Gt:
      return *v > *c;
    case JoinPredOp::Gte:
      return *v >= *c;
    case JoinPredOp::Lt:
      return *v < *c;
    case JoinPredOp::Lte:
      return *v <= *c;
    default:
      return std::nullopt;
  }
}

}  // namespace

// Fills a Side from one of three sources: rows the caller already has, the result of running a
// subquery, or a table's documents. Given rows are held by pointer, so they must outlive the Side.
// Only the table path sets def; for a subquery column_type therefore answers with an empty string.
Result<Side> read_side(PgHandler& session, const std::string& table,
                       const std::optional<morvalen_pgplan::StatementBox>& query,
                       const std::vector<BsonDocument>* given) {
  Side side;
  if (query) {
    if (given != nullptr) {
      side.given = given;
    } else {
      auto described = rows_with_schema(session, **query);
      if (!described) return std::unexpected(std::move(described.error()));
      for (auto& row : described->rows) {
        BsonDocument doc;
        // A null cell is left out of the document, so a null and an absent field look the same to
        // the filters and keys. The loop stops at the shorter of the field list and the row.
        for (size_t i = 0; i < described->fields.size() && i < row.size(); ++i)
          if (row[i]) doc.append(described->fields[i].name, std::move(*row[i]));
        side.owned.push_back(std::move(doc));
      }
      // Names come from the described fields, not from the documents, so they are known even with
      // no rows or with a column that is null throughout.
      for (const auto& f : described->fields) side.derived_columns.push_back(f.name);
    }
    // Reached with no names when the rows were given or the description had no fields. An
    // aggregate still names its outputs; for other statements the list stays empty.
    if (side.derived_columns.empty())
      if (const auto* agg = std::get_if<morvalen_pgplan::Aggregate>(&(*query)->value))
        for (const auto& [name, out] : agg->outputs) side.derived_columns.push_back(name);
    return side;
  }
  // Looked up again, as the statement runs: a table dropped since it was
  // planned is gone, not a table whose every column is unknown.
  side.def = session.lookup(table);
  if (given != nullptr) {
    side.given = given;
    if (!side.def) side.def.emplace();  // every column is then unknown
  } else {
    if (!side.def)
      return std::unexpected(PgHandler::err(morvalen_pgplan::Error::undefined_table(table)));
    auto docs = session.table_docs(table);
    if (!docs) return std::unexpected(std::move(docs.error()));
    side.owned = std::move(*docs);
  }
  return side;
}

// An empty string means the type is unknown, either because the side has no definition or because
// no column has that name.
std::string column_type(const Side& side, std::string_view column) {
  if (!side.def) return {};
  for (const auto& c : side.def->columns)
    if (c.name == column) return c.type;
  return {};
}

// Tries the value joined with its companion field first, then a cast to date_as, then the value as
// it stands. A failed cast is no error, it just falls through. The key is added to the end of out,
// whose earlier content is kept. append_raw_key follows the same order for undecoded rows; change
// both together, or one row could get two different keys.
void append_row_key(std::string& out, const BsonDocument& row, const std::string& field,
                    const BsonValue& v, const std::string& date_as) {
  if (auto whole = morvalen_pgplan::with_companion(row, field, v)) {
    append_join_key(out, *whole);
    return;
  }
  if (!date_as.empty()) {
    if (auto cast = morvalen_pgplan::cast_value(v, date_as)) {
      append_join_key(out, *cast);
      return;
    }
  }
  append_join_key(out, v);
}

// Has three outcomes: an error when the quoted constant can't be read as the column's type, none
// when the constant is used as written, or the converted value. A bad constant fails here, whereas
// a failed cast inside keeps only drops the row.
Result<std::optional<BsonValue>> typed_constant(const Side& side, const JoinPred& p) {
  if (!p.value.is_string()) return std::nullopt;
  const std::string type = column_type(side, p.column);
  if (!morvalen_pgplan::reads_quoted_literal_as(type)) return std::nullopt;
  auto cast = morvalen_pgplan::cast_value(p.value, type);
  if (!cast) return std::unexpected(PgHandler::err(cast.error()));
  return std::move(*cast);
}

// Decides one predicate for one value, where a null pointer stands for SQL null. typed, when
// present, replaces the predicate's own constant, and labels, when present, supplies the order.
bool keeps(const JoinPred& p, const BsonValue* v, const std::optional<BsonValue>& typed,
           const morvalen_pgplan::EnumOrder* labels) {
  switch (p.op) {
    // These two use no constant, so they are settled before the null check below, which would
    // otherwise reject every IsNull match.
    case JoinPredOp::IsNull:
      return v == nullptr;
    case JoinPredOp::Not:
      // Only a boolean false passes; null negated is still null, so that row is dropped.
      return v != nullptr && v->is_bool() && !v->as_bool();
    default:
      break;
  }
  // A comparison with null on either side is unknown, so even null = null keeps nothing.
  if (v == nullptr || p.value.is_null()) return false;
  const BsonValue* constant = typed ? &*typed : &p.value;
  // Declared outside the block because constant may point into it until the end of the function.
  std::optional<BsonValue> read;
  // An untyped string is read as the type of the value it meets. With 9 < '10' the constant
  // becomes a number and the row is kept; compared as text, '9' would sort after '10'.
  if (!typed && constant->is_string() &&
      (v->is_number() || v->is_bool() || morvalen_pgplan::numeric::is_wide_numeric(*v))) {
    const std::string type = morvalen_pgplan::numeric::is_wide_numeric(*v)
                                 ? "numeric"
                                 : morvalen_pgplan::inferred_type(*v);
    auto cast = morvalen_pgplan::cast_value(*constant, type);
    if (!cast) return false;
    read = std::move(*cast);
    constant = &*read;
  }
  // Equality first asks whether both sides have the same join key, so an OID wrapper matches its
  // bare integer here just as it does in a join. Differing keys settle nothing; the ordering below
  // still gets its say.
  if (p.op == JoinPredOp::Eq) {
    std::string a;
    std::string b;
    append_join_key(a, *v);
    append_join_key(b, *constant);
    if (a == b) return true;
  }
  const Ordering o =
      labels ? labels->compare(*v, *constant) : morvalen_pgplan::compare_constants(*v, *constant);
  // Each operator lists the outcomes it accepts, so a result that is none of them drops the row.
  switch (p.op) {
    case JoinPredOp::Eq:
      return o == Ordering::Equal;
    case JoinPredOp::Gt:
      return o == Ordering::Greater;
    case JoinPredOp::Gte:
      return o == Ordering::Greater || o == Ordering::Equal;
    case JoinPredOp::Lt:
      return o == Ordering::Less;
    case JoinPredOp::Lte:
      return o == Ordering::Less || o == Ordering::Equal;
    default:
      return false;
  }
}

// The row is dereferenced only after a value was found in it, and the combined value lives until
// keeps has returned.
bool row_kept(const JoinPred& p, const BsonDocument* row, const std::string& field,
              const std::optional<BsonValue>& typed, const morvalen_pgplan::EnumOrder* labels) {
  const BsonValue* v = non_null(row, field);
  if (v != nullptr)
    if (auto whole = morvalen_pgplan::with_companion(*row, field, *v))
      return keeps(p, &*whole, typed, labels);
  return keeps(p, v, typed, labels);
}

Result<bool> element_kept(const JoinPred& p, const morvalen_core::RawDocument& raw,
                          const std::optional<morvalen_core::RawElement>& found,
                          const std::string& field, const std::optional<BsonValue>& typed,
                          const morvalen_pgplan::EnumOrder* labels) {
  // Integer pairs finish here without building a value; everything else is decoded below.
  if (auto quick = integer_kept(p, found, typed, labels)) return *quick;
  std::optional<BsonValue> value;
  // A missing field and a stored null both leave value empty, which keeps receives as a null
  // pointer.
  if (found && found->type != morvalen_core::BsonType::kNull) {
    auto v = found->to_value();
    if (!v)
      return std::unexpected(PgHandler::storage_err(kCouldNotDecodeRow, std::move(v.error())));
    value = std::move(*v);
    // A BSON date counts whole milliseconds, so its companion field is read too, and the combined
    // value, if there is one, replaces the date before the comparison. A companion that can't be
    // decoded is an error, not a mismatch.
    if (value->type() == morvalen_core::BsonType::kDateTime) {
      auto us = raw.find(morvalen_pgplan::companion_name(field));
      if (!us)
        return std::unexpected(PgHandler::storage_err(kCouldNotDecodeRow, std::move(us.error())));
      std::optional<BsonValue> companion;
      if (*us) {
        auto c = (*us)->to_value();
        if (!c)
          return std::unexpected(PgHandler::storage_err(kCouldNotDecodeRow, std::move(c.error())));
        companion = std::move(*c);
      }
      if (auto whole =
              morvalen_pgplan::with_companion_value(*value, companion ? &*companion : nullptr))
        value = std::move(*whole);
    }
  }
  return keeps(p, value ? &*value : nullptr, typed, labels);
}

// Finds the field and hands it to element_kept; a caller that already holds the element can go
// there directly. An absent field is not an error, only an unreadable row is.
Result<bool> raw_kept(const JoinPred& p, const morvalen_core::RawDocument& raw,
                      const std::string& field, const std::optional<BsonValue>& typed,
                      const morvalen_pgplan::EnumOrder* labels) {
  auto found = raw.find(field);
  if (!found)
    return std::unexpected(PgHandler::storage_err(kCouldNotDecodeRow, std::move(found.error())));
  return element_kept(p, raw, *found, field, typed, labels);
}

// Gives the constant widened to 64 bits when the predicate is a plain integer comparison. It
// applies the same conditions as integer_kept: no labels, one of five operators, typed before the
// predicate's own value. A typed 7 gives 7, while an untyped '7' gives none.
std::optional<int64_t> integer_constant(const JoinPred& p, const std::optional<BsonValue>& typed,
                                        const std::optional<morvalen_pgplan::EnumOrder>& labels) {
  if (labels) return std::nullopt;
  switch (p.op) {
    case JoinPredOp::Eq:
    case JoinPredOp::Gt:
    case JoinPredOp::Gte:
    case JoinPredOp::Lt:
    case JoinPredOp::Lte:
      break;
    default:
      return std::nullopt;
  }
  const BsonValue& constant = typed ? *typed : p.value;
  if (constant.is_int32()) return constant.as_int32();
  if (constant.is_int64()) return constant.as_int64();
  return std::nullopt;
}

// Returns false for a missing or null field and leaves out untouched, since null equals nothing
// and so has no key. True means exactly one key was appended; on an error nothing was.
Result<bool> append_raw_key(std::string& out, const morvalen_core::RawDocument& raw,
                            const std::string& field, const std::string& date_as) {
  auto found = raw.find(field);
  if (!found)
    return std::unexpected(PgHandler::storage_err(kCouldNotDecodeRow, std::move(found.error())));
  if (!*found || (*found)->type == morvalen_core::BsonType::kNull) return false;
  auto v = stored_value(**found);
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->type() == morvalen_core::BsonType::kDateTime) {
    auto us = raw.find(morvalen_pgplan::companion_name(field));
    if (!us)
      return std::unexpected(PgHandler::storage_err(kCouldNotDecodeRow, std::move(us.error())));
    if (*us) {
      auto c = (*us)->to_value();
      if (!c)
        return std::unexpected(PgHandler::storage_err(kCouldNotDecodeRow, std::move(c.error())));
      // Once a combined value exists it is the key, and date_as is not consulted.
      if (auto whole = morvalen_pgplan::with_companion_value(*v, &*c)) {
        append_join_key(out, *whole);
        return true;
      }
    }
  }
  if (!date_as.empty()) {
    if (auto cast = morvalen_pgplan::cast_value(*v, date_as)) {
      append_join_key(out, *cast);
      return true;
    }
  }
  append_join_key(out, *v);
  return true;
}

}  // namespace morvalen_pgserver::join_sides
