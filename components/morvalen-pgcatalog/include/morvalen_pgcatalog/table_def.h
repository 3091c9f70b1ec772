// The stored definition of a SQL table and its parts, with the document
// forms kept in `__sql_catalog__`, and the first document of a sequence in
// `__sql_sequences__`.
//
// Encoders never fail; decoders turn a malformed record into nothing and
// drop malformed elements inside a table while keeping the rest. Decoders
// ignore keys they do not know (a stored table may carry its `oid`).
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"

namespace morvalen_pgcatalog {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// Where a result column comes from: the table's OID and the column's
// 1-based number. Filled by the catalog's table lookup, never stored.
struct ColumnOrigin {
  int64_t table_oid = 0;
  int16_t column_number = 0;
  friend bool operator==(const ColumnOrigin&, const ColumnOrigin&) = default;
};

struct Column {
  std::string name;
  // The canonical declared type name ("int4", "varchar", "int4[]", ...).
  std::string type;
  bool pk = false;
  bool nullable = true;
  std::optional<std::string> sequence;
  // The constant default, already cast; present and null is DEFAULT NULL.
  std::optional<BsonValue> default_;
  int32_t typmod = -1;
  std::optional<ColumnOrigin> origin;

  BsonDocument to_document() const;
  static std::optional<Column> from_document(const BsonDocument& doc);
  friend bool operator==(const Column&, const Column&) = default;
};

struct CheckConstraint {
  std::string name;
  std::string expression;

  BsonDocument to_document() const;
  static std::optional<CheckConstraint> from_document(const BsonDocument& doc);
  friend bool operator==(const CheckConstraint&, const CheckConstraint&) = default;
};

struct ForeignKey {
  std::string name;
  std::vector<std::string> columns;
  std::string ref_table;
  std::vector<std::string> ref_columns;
  std::optional<std::string> on_delete;  // none means NO ACTION
  std::optional<std::string> on_update;
  bool deferrable = false;
  bool initially_deferred = false;

  ForeignKey clone() const { return *this; }
  BsonDocument to_document() const;
  static std::optional<ForeignKey> from_document(const BsonDocument& doc);
  friend bool operator==(const ForeignKey&, const ForeignKey&) = default;
};

// Enforced by the store as a unique index with a partial filter.
struct UniqueConstraint {
  std::string name;
  std::vector<std::string> columns;
  std::optional<std::string> comment;
  bool deferrable = false;
  bool initially_deferred = false;
  bool exclusion = false;

  BsonDocument to_document() const;
  static std::optional<UniqueConstraint> from_document(const BsonDocument& doc);
  friend bool operator==(const UniqueConstraint&, const UniqueConstraint&) = default;
};

struct TableDef {
  // As stored, also the collection name and the `_id` of the catalog
  // document. A temporary table is stored under a name of its session's
  // own, and the session's lookups give its definition the SQL name.
  std::string table;
  std::vector<Column> columns;
  std::vector<CheckConstraint> check_constraints;
  std::vector<ForeignKey> foreign_keys;
  std::vector<UniqueConstraint> unique_constraints;
  bool temp = false;
  // The role that created the table; none for tables recorded before
  // owners were, which belong to the built-in superuser.
  std::optional<std::string> owner;
  // One of the relations the catalog itself answers (pg_catalog's), never
  // stored; a name qualified with another schema never reaches it.
  bool catalog_relation = false;

  TableDef clone() const { return *this; }
  BsonDocument to_document() const;
  // Nothing unless `table` is a string and `columns` an array.
  static std::optional<TableDef> from_document(const BsonDocument& doc);

  // The column of that name (compared byte for byte); null for none.
  const Column* column(std::string_view name) const;
  Column* column(std::string_view name);

  // The document field that stores a column: "_id" for the primary-key
  // column, the column's own name otherwise; nothing for an unknown name
  // (compared byte for byte).
  std::optional<std::string> field_of(std::string_view column) const;

  friend bool operator==(const TableDef&, const TableDef&) = default;
};

// The field that holds a table's primary-key column in every row.
inline constexpr std::string_view kPrimaryKeyField = "_id";

// Sequence maxima by the type of the column a serial sequence feeds.
inline constexpr int64_t kSequenceMaxInt2 = 32767;
inline constexpr int64_t kSequenceMaxInt4 = 2147483647;
inline constexpr int64_t kSequenceMaxInt8 = 9223372036854775807;

// The first state of a sequence; `owner` is "table.column".
BsonDocument sequence_document(std::string_view name, std::string_view owner, int64_t max_value);

// The maximum of a serial sequence feeding a column of this type.
int64_t sequence_max_for_type(std::string_view column_type);

}  // namespace morvalen_pgcatalog
