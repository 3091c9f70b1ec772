// Index lookups: the scans over table:morvalen_index_entries that the read
// planners are built from, the index choosers, the leading-field and
// compound lookups, index-ordered walks and record fetches by record id.
//
// Every lookup answers with an error, with none (the lookup does not apply;
// the caller scans the collection) or with record ids: a superset of the
// documents that can match, which the read path re-tests against the whole
// filter. A lookup may name too many documents, never too few. Because an
// array field gives its document one entry per element, a range over a
// multikey index is bounded on one side only (one element may satisfy the
// lower bound and another the upper one).
//
// All run in the caller's session (and its transaction, if any), open their
// own cursors and take no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"
#include "morvalen_storage/index_catalog.h"
#include "morvalen_storage/index_keys.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

using RecordIds = std::vector<int64_t>;
using Lookup = std::expected<std::optional<RecordIds>, StorageError>;

// A catalogued index with its multikey flag.
struct IndexInfo {
  IndexDesc desc;
  bool multikey = false;
};
// The indexes of (db, coll) in catalog order.
std::expected<std::vector<IndexInfo>, StorageError> index_infos(morvalen_wt::Session& session,
                                                                std::string_view db,
                                                                std::string_view coll);

// An index whose first field is the one asked for.
struct LeadingChoice {
  std::string index;
  int32_t direction = 1;  // of the first field, 1 or -1
  bool compound = false;  // the index has further fields
  bool multikey = false;

  friend bool operator==(const LeadingChoice&, const LeadingChoice&) = default;
};

// ---- Scan primitives ------------------------------------------------
// What a walk over index entries does with one entry.
enum class EntryStep { Take, Skip, Stop };

// Walks the entries of one index from the first at or after `start` (an
// escaped key, or part of one), passing each entry's escaped key and record
// id to `visit` until it answers Stop or the index ends.
std::expected<void, StorageError> visit_index_entries(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    std::string_view index, std::string_view start,
    const std::function<EntryStep(std::string_view, std::optional<int64_t>)>& visit);

// Entries whose unescaped key equals `key` (prefix false) or begins with it
// (prefix true), in index order.
std::expected<RecordIds, StorageError> scan_index_for_id_keys(morvalen_wt::Session& session,
                                                              std::string_view db,
                                                              std::string_view coll,
                                                              std::string_view index,
                                                              std::string_view key, bool prefix);

// A bound of a range scan: unescaped key bytes and whether equal keys count.
struct Bound {
  std::string key;
  bool inclusive = true;
};

// Entries whose whole key lies within the bounds (and begins with the
// prefix when one is given). No type bracketing: a lone bound runs to the
// index's end or from its start.
std::expected<RecordIds, StorageError> range_scan_index(morvalen_wt::Session& session,
                                                        std::string_view db, std::string_view coll,
                                                        std::string_view index,
                                                        const std::optional<Bound>& lower,
                                                        const std::optional<Bound>& upper,
                                                        const std::optional<std::string>& prefix);

// Entries of a compound index whose component after `prefix` (the whole
// first component when there is no prefix) lies within the bounds; the
// bounds include the prefix. Later components are free.
std::expected<RecordIds, StorageError> range_scan_index_leading(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    std::string_view index, const std::optional<Bound>& lower, const std::optional<Bound>& upper,
    const std::optional<std::string>& prefix = std::nullopt);

// Entries whose first field equals `value`: an exact scan on a
// single-field index, a prefix scan on a compound one. UnsupportedValue for
// a value the sort-key encoding refuses.
std::expected<RecordIds, StorageError> eq_id_keys(morvalen_wt::Session& session,
                                                  std::string_view db, std::string_view coll,
                                                  std::string_view index, int32_t direction,
                                                  bool compound,
                                                  const morvalen_core::BsonValue& value);

// The id keys an `_id` filter value names ({$eq}, {$in} or a plain value),
// none when it is not a point lookup. UnsupportedId for an unencodable id.
std::expected<std::optional<std::vector<std::string>>, StorageError> id_point_lookup_keys(
    const morvalen_core::BsonValue& value);

// A filter split into equality fields and one range field.
struct RangeSplit {
  morvalen_core::BsonDocument equality;
  std::string field;
  morvalen_core::BsonDocument ops;
};
std::optional<RangeSplit> partition_compound_range_filter(
    const morvalen_core::BsonDocument& filter);

// Whether index lookups can find every document that matches one field's
// filter value (a plain value or a document of $eq, $in and range
// operators). An array's key is its BSON bytes: queries compare the numbers
// inside by value and binary values without their subtype, so an equality
// on an array holding such values would miss equal ones, and arrays do not
// lie in the index in the order a range compares them (their bytes lead with
// their length). Lookups decline the values this refuses.
bool index_lookup_sound(const morvalen_core::BsonValue& value);
bool operators_lookup_sound(const morvalen_core::BsonDocument& ops);
// The same for one field: besides, a null compared on a dotted path is left
// to a scan. A document whose array holds documents without the field
// ({d: [{}, {e: 3}]}) has no null key under d.e, yet {d.e: null} matches it.
bool field_lookup_sound(std::string_view field, const morvalen_core::BsonValue& value);
// The same for every field of a compound range split.
bool compound_range_sound(const RangeSplit& split);

// ---- Compound lookups -----------------------------------------------
// (name, key pattern) of the smallest index whose leading fields are the
// filter's fields (less those its partial filter names).
std::expected<std::optional<std::pair<std::string, morvalen_core::BsonDocument>>, StorageError>
pick_compound_eq_index(morvalen_wt::Session& session, std::string_view db, std::string_view coll,
                       const morvalen_core::BsonDocument& filter);
Lookup try_compound_eq_id_keys(morvalen_wt::Session& session, std::string_view db,
                               std::string_view coll, const morvalen_core::BsonDocument& filter);

// (name, key pattern) of the smallest index led by the equality fields and
// then the range field.
std::expected<std::optional<std::pair<std::string, morvalen_core::BsonDocument>>, StorageError>
pick_compound_range_index(morvalen_wt::Session& session, std::string_view db, std::string_view coll,
                          const morvalen_core::BsonDocument& filter);
Lookup try_compound_range_id_keys(morvalen_wt::Session& session, std::string_view db,
                                  std::string_view coll, const morvalen_core::BsonDocument& filter);

// ---- Leading-field lookups and walks --------------------------------
// The first single-field index on `field` usable for `filter` (partial and
// sparse rules), else the first such compound index, else none.
std::expected<std::optional<LeadingChoice>, StorageError> find_leading_field_index(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    std::string_view field, const morvalen_core::BsonDocument& filter);

// Answers one field's equality, $in or range condition from the chosen
// index; none for a shape it does not serve. The caller has checked the
// field and value with field_lookup_sound.
Lookup lookup_id_keys_via_leading_field(morvalen_wt::Session& session, std::string_view db,
                                        std::string_view coll, const LeadingChoice& choice,
                                        const morvalen_core::BsonValue& value);

// (index name, reversed) of the first index that is neither multikey,
// sparse nor partial whose pattern is `spec` or its exact reverse.
std::expected<std::optional<std::pair<std::string, bool>>, StorageError> compound_index_for_sort(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    const SortSpec& spec);

// The documents the index's entries point to, in entry order (reversed with
// `reverse`), each at its first entry. A document whose entries all lead
// with a whole array is placed by those entries, and one whose leading
// value is an empty array (which sorts before every value) at the low end.
std::expected<std::vector<std::string>, StorageError> walk_index_in_order(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    std::string_view index, bool reverse, int32_t direction);

// (field, value, choice) of the first filter field a partial index can
// serve alone because its filter names every other field.
struct ResidualMatch {
  std::string field;
  morvalen_core::BsonValue value;
  LeadingChoice choice;
};
std::expected<std::optional<ResidualMatch>, StorageError> single_field_partial_residual_match(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    const morvalen_core::BsonDocument& filter);

// A leading-field value that is an anchored regular expression with a
// literal prefix ({f: /^abc/} or {f: {$regex: "^abc", $options: "s"}}):
// the prefix, and the stored regular-expression value that the pattern
// matches by equality. None for any other value, and for patterns whose
// matches need not share a prefix (case-insensitive, multi-line, ...).
struct RegexPrefix {
  std::string prefix;
  morvalen_core::BsonRegex same;
};
std::optional<RegexPrefix> regex_prefix_of(const morvalen_core::BsonValue& value);

// ---- Record fetches ---------------------------------------------------
// The documents of the record ids, each once in first-appearance order;
// ids without a record are skipped.
std::expected<std::vector<std::string>, StorageError> docs_by_recordids(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    const RecordIds& ids);

}  // namespace morvalen_storage
