/*
 * Sets and reads a cursor's key as one item of packed bytes instead of one argument per column.
 */
#include <wiredtiger.h>

#include "morvalen_wt/cursor.h"

namespace morvalen_wt {

void Cursor::set_key_packed(std::string_view packed) {
  key_bytes_.assign(packed);
  WT_ITEM item{};
  item.data = key_bytes_.data();
  item.size = key_bytes_.size();
  key_refused_ = false;
  cursor_->set_key(cursor_, &item);
}

// The view points into the cursor's memory and ends when it moves or gets another key.
std::expected<std::string_view, WtError> Cursor::view_key_packed() const {
  WT_ITEM item{};
  if (auto r = checked(cursor_->get_key(cursor_, &item)); !r) return std::unexpected(r.error());
  if (item.data == nullptr) return std::string_view();
  return std::string_view(static_cast<const char*>(item.data), item.size);
}

}  // namespace morvalen_wt
