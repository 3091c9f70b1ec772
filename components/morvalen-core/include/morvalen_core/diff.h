// Update descriptions: how one update changed one document (new values,
// removed fields, arrays cut shorter, and the components of paths whose
// text does not tell array indexes from field names), their replay onto a
// document, and the test whether an update changed a document at all.
//
// The description is stored in oplog entries and sent in change events, so
// its shape is a format:
//   {updatedFields: {path: value, ...}, removedFields: [path, ...],
//    truncatedArrays: [{field: path, newSize: int32}, ...],
//    disambiguatedPaths: {path: [component, ...]}   // only when non-empty
//   }
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/fallback.h"

namespace morvalen_core::diff {

// Which changed arrays are described element by element, built from the
// update document: per array path, either every appended element (the
// append mark) or a set of element indexes.
struct AppendMark {};
using PlanEntry = std::variant<AppendMark, std::set<int64_t>>;
using ElementPlan = std::unordered_map<std::string, PlanEntry>;

// The state of one computation: the plan (when an update document was
// given) and the four parts of the description being built.
struct DiffContext {
  const ElementPlan* plan = nullptr;
  BsonDocument updated_fields;
  BsonArray removed_fields;
  BsonArray truncated_arrays;
  BsonDocument disambiguated_paths;
};

// A path's components: a string per field name, an int32 per array index.
using Components = std::vector<BsonValue>;

// The description of the change from `before` to `after`. `update` is the
// update document of an operator-form update, null for a replacement. An
// error (or the bare signal) from comparing two values is returned as is.
// An update made only of operators that change nothing outside their
// target paths ($set, $unset, $inc, $mul, $min, $max, $currentDate) is
// described by walking those paths alone; the result is the one
// diff_whole_documents gives.
fallback::Result<BsonDocument> compute_update_description_for(const BsonDocument& before,
                                                              const BsonDocument& after,
                                                              const BsonDocument* update);

// The description made by walking both documents whole.
fallback::Result<BsonDocument> diff_whole_documents(const BsonDocument& before,
                                                    const BsonDocument& after,
                                                    const BsonDocument* update);

// The description made by walking only the paths `update` targets, given
// that `after` is `before` with `update` applied; none when the update is
// not made of those operators alone, or when a field it does not target
// would not compare as unchanged with itself (so that the whole walk
// would record it or fail on it).
std::optional<fallback::Result<BsonDocument>> describe_by_touched_paths(const BsonDocument& before,
                                                                        const BsonDocument& after,
                                                                        const BsonDocument& update);

// Replays a description onto `doc`: updated fields, then removed fields,
// then truncated arrays. The bare signal when a path cannot be written.
fallback::Result<BsonDocument> apply_update_description(BsonDocument doc,
                                                        const BsonDocument& description);

// True when the documents differ in field count, field names or order, or
// in any value by same_encoding.
bool doc_changed(const BsonDocument& a, const BsonDocument& b);

// Identity of stored form: doubles by bit pattern, arrays and documents
// position by position (field order counts), everything else by BSON value
// equality.
bool same_encoding(const BsonValue& x, const BsonValue& y);

// The plan of an update document.
ElementPlan build_plan(const BsonDocument& update);

// Steps of compute_update_description_for.
fallback::Result<void> walk_docs(DiffContext& cx, const BsonDocument& x, const BsonDocument& y,
                                 const std::string& path, const Components& components);
fallback::Result<void> walk(DiffContext& cx, const BsonValue& x, const BsonValue& y,
                            const std::string& path, const Components& components);
void record_ambiguous(DiffContext& cx, const std::string& path, const Components& components);

}  // namespace morvalen_core::diff
