/*
 * Fits a row's values to the length and precision of their column types, tests the row against NOT
 * NULL and CHECK constraints, and builds the errors for both. Fitting rewrites the row in place
 * while the constraint check just reads it, so the check judges fitted values only if fitting has
 * run first. Both stop at the first failure and return it as an error. A constraint violation
 * carries the table, the column or constraint, and a printed copy of the whole row;
 * constraint_error also serves the foreign-key checks.
 */
#include "row_checks.h"

#include <fmt/format.h>

#include <algorithm>

#include "wire/character_text.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/column_expr.h"
#include "morvalen_pgplan/constraints.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/interval.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/stored_row.h"
#include "morvalen_pgserver/lib.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

constexpr std::string_view kNotNullState = "23502";
constexpr std::string_view kCheckState = "23514";
constexpr std::string_view kFailingRowPrefix = "Failing row contains (";
constexpr std::string_view kFailingRowSuffix = ").";
constexpr std::string_view kPublicSchema = "public";
constexpr std::string_view kTempSchema = "pg_temp_1";

// A primary key column is stored under kPrimaryKeyField, not under its own name, so a lookup by
// column name would miss it. Returns null when the field is absent, which callers treat like a
// stored null.
const BsonValue* field_value(const BsonDocument& row, const morvalen_pgcatalog::Column& c) {
  return row.get(c.pk ? morvalen_pgcatalog::kPrimaryKeyField : std::string_view(c.name));
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Length and numeric modifiers are stored with this much added: varchar(10) has typmod 14. Time,
// timestamp and interval modifiers do not carry it.
constexpr int32_t kVarHeader = 4;

// Unlike constraint_error, this names no schema, table or column.
halvern::HalvernError fit_error(std::string_view code, std::string message,
                                std::optional<std::string> detail) {
  halvern::error::ErrorInfo info(std::string(halvern::error::kSeverityError), std::string(code),
                                 std::move(message));
  info.detail = std::move(detail);
  return halvern::HalvernError::user_error(std::move(info));
}

// The byte length of the first `n` characters of `s`.
size_t prefix_bytes(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // In UTF-8 every byte of the form 10xxxxxx continues a character, so only other bytes start
    // one. For "aéb" (four bytes) and n = 2, the third start is at offset 3, which is returned; a
    // cut there never splits a character. A text of n characters or fewer yields its full size.
    if ((static_cast<uint8_t>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return i;
      ++chars;
    }
  }
  return s.size();
}

halvern::Result<void> fit_length(BsonValue& value, size_t limit, std::string_view type_display) {
  if (!value.is_string()) return {};
  std::string& s = value.as_string();
  if (character_count(s) <= limit) return {};
  const size_t cut = prefix_bytes(s, limit);
  // Excess made up of spaces alone is cut off silently, anything else is refused. For varchar(3),
  // "abc  " becomes "abc" while "abcd" fails with 22001.
  if (s.find_first_not_of(' ', cut) != std::string::npos)
    return std::unexpected(fit_error(
        "22001", fmt::format("value too long for type {}({})", type_display, limit), std::nullopt));
  s.resize(cut);
  return {};
}

// An assignment rounds numeric(p,s), times and intervals, and refuses a
// numeric overflow, exactly as an explicit cast does; only the text types
// differ (a cast cuts a long text, an assignment refuses it).
halvern::Result<void> fit_like_a_cast(BsonValue& value, std::string_view type, int32_t typmod) {
  // The value is moved into the cast, so after an error it no longer holds its content and the row
  // must be given up.
  auto fitted = morvalen_pgplan::apply_cast_typmod(std::move(value), type, typmod);
  if (!fitted) return std::unexpected(PgHandler::err(fitted.error()));
  value = std::move(*fitted);
  return {};
}

// The fraction digits an interval's type modifier keeps: its low 16 bits,
// all of them meaning no limit.
constexpr int32_t kIntervalPrecisionMask = 0xFFFF;

// Timestamps are handled in whole microseconds, so a precision of 6 or more leaves nothing to
// round.
constexpr int32_t kMicrosecondDigits = 6;

// Rounds the timestamp under `field` to `digits` fraction digits, halves
// away from 2000-01-01 as PostgreSQL's own timestamps count.
void fit_timestamp(BsonDocument& row, std::string_view field, int32_t digits,
                   std::vector<std::string>* unset) {
  auto micros = morvalen_pgplan::stored_timestamp_micros(row, field);
  if (!micros) return;
  // Counting from 2000 decides which way halves go before that date. 1999-12-31 23:59:58.5 is
  // -1,500,000 and rounds at 0 digits to -2,000,000, that is 23:59:58; counted from 1970 it would
  // become 23:59:59.
  const int64_t since = *micros - morvalen_pgplan::kPgEpochMicros;
  const int64_t rounded = morvalen_pgplan::round_micros_to_digits(since, digits);
  // An already rounded value leaves both the row and unset untouched.
  if (rounded == since) return;
  const std::string companion = morvalen_pgplan::companion_name(field);
  BsonValue whole = morvalen_pgplan::carry_subms(
      row, field, morvalen_pgplan::timestamptz_value_from_micros(rounded + morvalen_pgplan::kPgEpochMicros));
  row.set(field, std::move(whole));
  // When the rounded value leaves no companion field in the row, its name is reported through
  // unset, once at most. A null unset means the caller does not want to know.
  if (unset != nullptr && !row.contains(companion) &&
      std::ranges::find(*unset, companion) == unset->end())
    unset->push_back(companion);
}

}  // namespace

halvern::Result<void> fit_type_modifiers(const morvalen_pgcatalog::TableDef& def,
                                         BsonDocument& row, std::vector<std::string>* unset) {
  for (const auto& c : def.columns) {
    // No modifier, nothing to fit: the usual column, passed without a look
    // at its type name.
    if (c.typmod < 0) continue;
    const std::string_view field =
        c.pk ? morvalen_pgcatalog::kPrimaryKeyField : std::string_view(c.name);
    // The modifier here is the bare digit count, 0 to 5. These time branches have to come before
    // the kVarHeader test below, which would skip timestamp(3) because 3 is less than 4.
    if ((c.type == "timestamp" || c.type == "timestamptz") && c.typmod >= 0 &&
        c.typmod < kMicrosecondDigits) {
      fit_timestamp(row, field, c.typmod, unset);
      continue;
    }
    // Masking drops the high bits, so a modifier of 0x7FFF0003 gives 3 digits and is fitted.
    if (c.type == "interval" && c.typmod >= 0 &&
        (c.typmod & kIntervalPrecisionMask) < kMicrosecondDigits) {
      if (BsonValue* v = row.get(field); v != nullptr) {
        if (auto ok = fit_like_a_cast(*v, c.type, c.typmod); !ok) return ok;
      }
      continue;
    }
    if ((c.type == "time" || c.type == "timetz") && c.typmod >= 0 &&
        c.typmod < kMicrosecondDigits) {
      if (BsonValue* v = row.get(field); v != nullptr) {
        if (auto ok = fit_like_a_cast(*v, c.type, c.typmod); !ok) return ok;
      }
      continue;
    }
    if (c.typmod < kVarHeader) continue;
    const bool numeric = c.type == "numeric" || c.type == "decimal";
    const bool varchar = c.type == "varchar";
    const bool bpchar = c.type == "bpchar";
    if (!numeric && !varchar && !bpchar) continue;
    BsonValue* v = row.get(field);
    // A null or absent value has no length or precision to fit; whether it is allowed is for
    // check_row_constraints to say.
    if (v == nullptr || v->is_null()) continue;
    halvern::Result<void> ok;
    if (numeric) {
      ok = fit_like_a_cast(*v, c.type, c.typmod);
    } else {
      // varchar(10) arrives as 14 and gives a limit of 10 characters, not bytes.
      const size_t limit = static_cast<size_t>(c.typmod - kVarHeader);
      ok = fit_length(*v, limit, varchar ? "character varying" : "character");
      // The conversion to the stored form comes after the length test, so a too long character(n)
      // value is refused first.
      if (ok && bpchar) *v = morvalen_pgplan::stored_column_value(c.type, std::move(*v));
    }
    // Columns before the failing one have already been changed in the row.
    if (!ok) return ok;
  }
  return {};
}

// Callers fill in what identifies the violation: NOT NULL passes a column and no constraint name,
// CHECK and foreign keys pass a constraint name and no column.
halvern::HalvernError constraint_error(std::string_view code, std::string message,
                                       std::optional<std::string> detail,
                                       const morvalen_pgcatalog::TableDef& def,
                                       std::optional<std::string> constraint,
                                       std::optional<std::string> column) {
  halvern::error::ErrorInfo info(std::string(halvern::error::kSeverityError), std::string(code),
                                 std::move(message));
  info.detail = std::move(detail);
  info.schema = std::string(def.temp ? kTempSchema : kPublicSchema);
  info.table = def.table;
  info.column = std::move(column);
  info.constraint = std::move(constraint);
  return halvern::HalvernError::user_error(std::move(info));
}

// Prints the values in column order, giving for example: Failing row contains (1, null, t).
std::string failing_row_detail(const std::vector<morvalen_pgcatalog::Column>& columns,
                               const BsonDocument& row,
                               const morvalen_pgplan::TimeZoneSetting* zone) {
  std::string out(kFailingRowPrefix);
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    const BsonValue* v = field_value(row, columns[i]);
    if (v == nullptr || v->is_null()) {
      out += "null";
      continue;
    }
    const morvalen_pgcatalog::Column& c = columns[i];
    // The row keeps sub-millisecond digits beside the field and drops
    // character(n) padding; the row shown has both back.
    const BsonValue whole = morvalen_pgplan::whole_value(
        row, c.pk ? morvalen_pgcatalog::kPrimaryKeyField : std::string_view(c.name), *v);
    // Without a zone, or when the zoned text cannot be made, a timestamptz takes the ordinary text
    // cast below.
    if (zone != nullptr && c.type == "timestamptz") {
      if (auto shown = morvalen_pgplan::timestamptz_value_text(whole, *zone)) {
        out += *shown;
        continue;
      }
    }
    // Values appear in their output form, which for a boolean is t or f
    // where the cast to text gives true or false.
    if (whole.is_bool()) {
      out += whole.as_bool() ? "t" : "f";
      continue;
    }
    auto text = morvalen_pgplan::cast_value(whole, "text");
    // A value that has no text form leaves its place empty, but the separator is already written,
    // so later values keep their positions.
    if (!text || !text->is_string()) continue;
    // character(5) has typmod 9, so "ab" is padded to 5 characters.
    if (c.type == "bpchar" && c.typmod > kVarHeader)
      out += pad_chars(text->as_string(), static_cast<size_t>(c.typmod - kVarHeader));
    else
      out += text->as_string();
  }
  out += kFailingRowSuffix;
  return out;
}

// Every NOT NULL column is tested before the first CHECK, so a row that breaks both kinds reports
// 23502.
halvern::Result<void> check_row_constraints(const morvalen_pgcatalog::TableDef& def,
                                            const BsonDocument& row,
                                            const morvalen_pgplan::TimeZoneSetting* zone) {
  for (const auto& c : def.columns) {
    // A primary key column is required even when its definition says nullable.
    if (c.nullable && !c.pk) continue;
    const BsonValue* v = field_value(row, c);
    if (v != nullptr && !v->is_null()) continue;
    return std::unexpected(
        constraint_error(kNotNullState,
                         "null value in column " + quoted(c.name) + " of relation " +
                             quoted(def.table) + " violates not-null constraint",
                         failing_row_detail(def.columns, row, zone), def, std::nullopt, c.name));
  }
  for (const auto& check : def.check_constraints) {
    auto expr = morvalen_pgplan::plan_check_expression(check.expression, def);
    // An expression that cannot be planned or evaluated is reported as its own error, not as a
    // check violation.
    if (!expr) return std::unexpected(PgHandler::err(expr.error()));
    auto result = morvalen_pgplan::apply_row_expr(*expr, row);
    if (!result) return std::unexpected(PgHandler::err(result.error()));
    // Only a result of false violates the check. With x null, x > 0 gives null, which is not a
    // boolean, and the row passes as SQL requires.
    if (!result->is_bool() || result->as_bool()) continue;
    return std::unexpected(constraint_error(kCheckState,
                                            "new row for relation " + quoted(def.table) +
                                                " violates check constraint " + quoted(check.name),
                                            failing_row_detail(def.columns, row, zone), def, check.name,
                                            std::nullopt));
  }
  return {};
}

}  // namespace morvalen_pgserver
