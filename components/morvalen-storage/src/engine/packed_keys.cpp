/*
 * Builds raw table keys that start with the packed database and collection names. A CollKeyPacker
 * packs that prefix once; ssq, ssu and sssu then cut the buffer back to it and append their own
 * part, so one packer serves many keys. Each view they return points into the shared buffer and
 * holds only until the next call.
 */
#include "morvalen_storage/packed_keys.h"

#include "morvalen_wt/packed_keys.h"

namespace morvalen_storage {

std::string packed_int(int64_t v) {
  std::string out;
  morvalen_wt::append_packed_int(out, v);
  return out;
}

std::optional<CollKeyPacker> CollKeyPacker::make(std::string_view db, std::string_view coll) {
  // A packed text ends at a NUL, so a NUL inside a name would blur where the name stops.
  if (db.find('\0') != std::string_view::npos || coll.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  CollKeyPacker p;
  // Room past the prefix for the key's own part, so that the first key
  // built (a packed record id takes up to nine bytes) does not move the
  // buffer.
  constexpr size_t kKeyRoom = 24;
  p.buf_.reserve(db.size() + coll.size() + 2 + kKeyRoom);
  morvalen_wt::append_packed_text(p.buf_, db);
  morvalen_wt::append_packed_text(p.buf_, coll);
  p.prefix_size_ = p.buf_.size();
  return p;
}

std::expected<CollKeyPacker, StorageError> coll_key_packer(std::string_view db,
                                                           std::string_view coll) {
  auto keys = CollKeyPacker::make(db, coll);
  if (!keys) return wt_failure(morvalen_wt::WtError::interior_nul());
  return std::move(*keys);
}

std::string_view CollKeyPacker::ssq(int64_t q) {
  buf_.resize(prefix_size_);
  morvalen_wt::append_packed_int(buf_, q);
  return buf_;
}

std::string_view CollKeyPacker::ssu(std::string_view bytes) {
  buf_.resize(prefix_size_);
  // Appended without a length or an end mark, so these bytes must come last in the key.
  buf_.append(bytes);
  return buf_;
}

std::string_view CollKeyPacker::sssu(std::string_view index, std::string_view bytes) {
  buf_.resize(prefix_size_);
  morvalen_wt::append_packed_text(buf_, index);
  buf_.append(bytes);
  return buf_;
}

std::optional<std::string> index_entries_prefix(std::string_view db, std::string_view coll,
                                                std::string_view index) {
  if (index.find('\0') != std::string_view::npos) return std::nullopt;
  auto keys = CollKeyPacker::make(db, coll);
  if (!keys) return std::nullopt;
  // Copied into a string because the packer, and the buffer behind the view, ends with this
  // function.
  return std::string(keys->sssu(index, {}));
}

}  // namespace morvalen_storage
