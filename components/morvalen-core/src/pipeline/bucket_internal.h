// What the two bucket stages share: the default output and the accumulation
// of one bucket's documents.
#pragma once

#include <span>

#include "morvalen_core/bson.h"
#include "morvalen_core/fallback.h"

namespace morvalen_core::group::bucket_detail {

// {count: {$sum: 1}}, the output of a stage without one.
const BsonDocument& default_output();

// {_id: id, ...} with one field per `output` entry, each accumulator fed the
// documents in order. The bare signal for an entry that is not a one-field
// document naming an accumulator this core runs.
fallback::Result<BsonDocument> accumulate(BsonValue id, const BsonDocument& output,
                                          std::span<const BsonDocument* const> docs,
                                          const BsonDocument& vars);

}  // namespace morvalen_core::group::bucket_detail
