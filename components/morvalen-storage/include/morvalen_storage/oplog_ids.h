// The `_id` document of a write's oplog entry, taken from stored bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvalen_storage {

// `{_id: <the stored "_id">}` copied from document bytes, for the kinds
// whose decoding and encoding give back the same bytes (int32, int64,
// ObjectId); none otherwise, and the caller encodes the decoded value.
std::optional<std::string> raw_id_doc(std::string_view bson);

}  // namespace morvalen_storage
