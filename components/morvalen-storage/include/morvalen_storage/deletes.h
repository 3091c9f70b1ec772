// Document deletes: the bounds of the chunks an unlimited delete commits
// in. The operation itself is Storage::delete_matching (storage.h).
//
// A delete with a limit, or one inside a user transaction, finds and
// removes its documents in one statement. An unlimited delete outside a
// user transaction first collects the record ids that match, then removes
// them in chunks of one statement each, re-reading and re-testing every
// document inside its chunk, so that deleting much of a collection never
// needs one huge engine transaction.
#pragma once

#include <cstddef>

namespace morvalen_storage {

// A delete chunk removes at most this many documents ...
inline constexpr size_t kDeleteChunkDocs = 1000;
// ... and stops once the BSON bytes it handled (a pre-image counting its
// document a second time) reach this many.
inline constexpr size_t kDeleteChunkBytes = 4194304;
// An unlimited delete of many documents removes its chunks in up to this
// many parts at once, on threads of the budget that split counts share.
inline constexpr size_t kDeleteParts = 8;

}  // namespace morvalen_storage
