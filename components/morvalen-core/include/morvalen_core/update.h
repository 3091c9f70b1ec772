// Update documents: the update operators ("$set", "$inc", "$push", ...),
// positional update paths ("$", "$[]", "$[id]"), the update driver that
// applies an operator update or a replacement to a stored document, and the
// texts that explain why an update could not be applied.
//
// Every call reads the update document as the client sent it; nothing is
// parsed ahead or cached. Three kinds of answer: a result, a server error
// (a Fallback carrying code and message), or the bare fall-back signal,
// which means the core does not carry this update out and the store
// explains it with path_conflict_error, path_not_viable_error,
// arith_type_error and arith_overflow_error.
//
// Thread safety: pure functions; only the operators write, and only into the
// working document they are handed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/fallback.h"

namespace morvalen_core::update {

using fallback::Fallback;
using fallback::Result;

// Identifier -> the array filter that names it. Borrows the filter
// documents, which must outlive the map. The first filter naming an
// identifier wins.
using ArrayFilterMap = std::map<std::string, const BsonDocument*, std::less<>>;

// ---------------------------------------------------------------------------
// The update driver.

// True when the update has a first field whose name is non-empty and begins
// with "$"; otherwise it is a replacement (the empty document included).
bool is_operator_form(const BsonDocument& update);

// Applies an operator update or a replacement to a copy of `doc` and gives
// the new document; `doc` is never changed. `upsert_insert` is set when the
// update builds the document an upsert is about to insert: it enables
// "$setOnInsert" and allows "$"-prefixed names in a replacement.
// `positional` holds the array positions of the query filter
// (find_positional_matches). "_id" may not change.
Result<BsonDocument> apply_update_with(const BsonDocument& doc, const BsonDocument& update,
                                       bool upsert_insert,
                                       std::span<const BsonDocument> array_filters,
                                       const BsonDocument& positional);
// apply_update_with without array filters or positional matches.
Result<BsonDocument> apply_update(const BsonDocument& doc, const BsonDocument& update,
                                  bool upsert_insert);

// For each top-level array that a dotted clause of `filter` reaches into
// (clause "a.x" for the array "a"), the index of its first element that
// satisfies every such clause, as int64. Clauses inside "$and" and the
// like, and clauses on the array itself, give no position.
BsonDocument find_positional_matches(const BsonDocument& doc, const BsonDocument& filter);

// The identifiers an array filter names (each field's name up to its first
// "."), each once, in the order first seen; "$and", "$or" and "$nor" are
// searched, other "$" fields skipped.
std::vector<std::string> extract_af_identifiers(const BsonDocument& filter);

// ---------------------------------------------------------------------------
// Update path faults and the texts that explain a failed update.

struct UpdatePathFault {
  enum class Kind : uint8_t {
    kInvalidPath,      // `message` holds the finished text
    kConflict,         // `path` would create a conflict at `prefix`
    kUnknownOperator,  // `path` holds the top-level name as written
  };
  Kind kind = Kind::kInvalidPath;
  std::string message;
  std::string path;
  std::string prefix;
};

// The first fault of an operator-form update: an unknown operator, an empty
// path or field name, or a path equal to, inside or above a path of an
// earlier operator. Nothing for a replacement.
std::optional<UpdatePathFault> update_path_fault(const BsonDocument& update);

struct UpdateSpecError {
  int32_t code = 0;
  std::string message;
  friend bool operator==(const UpdateSpecError&, const UpdateSpecError&) = default;
};
// The fault of update_path_fault as the code and message sent to a client.
std::optional<UpdateSpecError> update_spec_error(const BsonDocument& update);
// The conflict text alone, nothing for every other result.
std::optional<std::string> path_conflict_error(const BsonDocument& update);
// Why a path of `update` cannot be created in the stored document:
// "Cannot create field 'b' in element {a: 1}". Nothing when no path is
// blocked; "$unset" and positional paths are not examined.
std::optional<std::string> path_not_viable_error(const BsonDocument& doc,
                                                 const BsonDocument& update);

// ---------------------------------------------------------------------------
// Operators.

// Applies one update operator with its argument to the working document.
// On an error the document may be half changed; the driver drops it.
Result<void> apply_op(BsonDocument& doc, std::string_view op, const BsonValue& arg,
                      const ArrayFilterMap& filters, const BsonDocument& positional);

// The setter of every operator. Takes the value over. Gives the bare signal
// when the path is blocked or the value cannot be stored (an array index
// above 100000); never reports success for a value it did not store. An
// intermediate array index past the end pads the array with nulls and
// creates the document there.
Result<void> set_path(BsonDocument& doc, std::string_view path, BsonValue value);

// The name of the field through which `path` steps into an array by index.
std::optional<std::string> rename_array_field(const BsonDocument& doc, std::string_view path);

// "{_id: <value>}", or "{}" for a document without "_id".
std::string render_doc_id(const BsonDocument& doc);
// The shell-style text of a value, as in every update message.
std::string render_value(const BsonValue& v);

// The sum (or product) of a numeric current value and an operand, with the
// kind of the wider operand; an int32 result leaving its range widens to
// int64. Nothing for a boolean or non-numeric operand, an integer result
// outside the int64 range, or a failed decimal step.
std::optional<BsonValue> arith(const BsonValue& current, const BsonValue& operand, bool multiply);

struct ArithTypeError {
  std::string message;
  // True when the message is about a value in the document, false when it
  // is about the update's own operand.
  bool about_document = false;
};
// Why a "$inc" or "$mul" of `update` cannot compute against the stored
// document: a non-numeric operand or a non-numeric current value.
std::optional<ArithTypeError> arith_type_error(const BsonDocument& doc, const BsonDocument& update);
// The "$inc" or "$mul" of `update` whose integer result leaves the int64
// range, judged against the document as stored.
std::optional<std::string> arith_overflow_error(const BsonDocument& doc,
                                                const BsonDocument& update);
// Whether a "$inc" or "$mul" field of `update` holds a double NaN in the
// updated document (such a write always counts as a change).
bool arith_wrote_nan(const BsonDocument& updated, const BsonDocument& update);

// Reorders an array by a "$push" "$sort" specification: 1 or -1 for whole
// elements, or a document of (path, direction). Stable; no collation.
Result<void> push_sort(BsonArray& array, const BsonValue& spec);

// The equality of "$addToSet": documents compare field by field in order,
// arrays element by element, everything else as value equality.
Result<bool> addtoset_eq(const BsonValue& a, const BsonValue& b);

// ---------------------------------------------------------------------------
// Positional paths.

// Whether some "."-separated component is "$", "$[]" or "$[" id "]".
bool has_positional(std::string_view path);

// The concrete paths that `path` stands for in `doc` as it is now: the path
// itself when it has no positional component, otherwise one path per array
// position selected, possibly none.
Result<std::vector<std::string>> expand_path(const BsonDocument& doc, std::string_view path,
                                             const ArrayFilterMap& filters,
                                             const BsonDocument& positional);

}  // namespace morvalen_core::update
