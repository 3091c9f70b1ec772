// Keys of the store's composite formats packed by the store itself, for
// loops over many rows of one collection. A typed set_key has the engine
// parse the key format and the cursor copy every text on each call; here
// the collection's texts are packed once and each row appends only its own
// part. Cursors that take these keys are opened with kRawCursorConfig (or
// kRawInsertConfig) and positioned with morvalen_wt::Cursor::set_key_raw.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_storage/error.h"

namespace morvalen_storage {

inline constexpr std::string_view kRawCursorConfig = "raw";
// Raw, and an insert of an existing key fails instead of replacing it.
inline constexpr std::string_view kRawInsertConfig = "raw,overwrite=false";

// The engine's packed q value alone (morvalen_wt::append_packed_int), as a
// raw cursor's set_value_u takes it.
std::string packed_int(int64_t v);

// The packed keys of one collection's rows. Each returned view is valid
// until the next call on the same packer.
class CollKeyPacker {
 public:
  // None when a name holds a NUL byte, which no text column can carry.
  static std::optional<CollKeyPacker> make(std::string_view db, std::string_view coll);

  // The packed (db, coll) that begins every key of the collection; valid
  // until the next call on the packer, as the keys are.
  std::string_view prefix() const { return std::string_view(buf_).substr(0, prefix_size_); }
  // SSq: (db, coll, q).
  std::string_view ssq(int64_t q);
  // SSu: (db, coll, bytes); the last column is stored unprefixed.
  std::string_view ssu(std::string_view bytes);
  // SSSu: (db, coll, index, bytes); `index` must hold no NUL byte.
  std::string_view sssu(std::string_view index, std::string_view bytes);

 private:
  // The packed (db, coll) is kept as the first prefix_size_ bytes of the
  // one buffer: each key only replaces what follows it, and a packer made
  // per store call copies its names once.
  size_t prefix_size_ = 0;
  std::string buf_;
};

// A store operation's packer: no stored key holds a NUL in a name, so such
// a name is refused with the engine's interior-NUL error, as the typed
// setters refuse it.
std::expected<CollKeyPacker, StorageError> coll_key_packer(std::string_view db,
                                                           std::string_view coll);

// The packed (db, coll, index) that begins every key of the index's rows in
// the entries table; a row's key is it followed by the entry's own bytes.
// None when a name holds a NUL byte (see CollKeyPacker::make).
std::optional<std::string> index_entries_prefix(std::string_view db, std::string_view coll,
                                                std::string_view index);

}  // namespace morvalen_storage
