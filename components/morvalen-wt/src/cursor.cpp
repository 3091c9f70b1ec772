/*
 * Wraps one engine cursor in an object that owns it and turns its calls into typed results. A
 * caller sets a key and, for writes, a value, then searches or writes; the get methods copy what
 * the cursor holds, while the view methods point at the engine's own bytes. Setters return
 * nothing, so a text key with a NUL byte only raises key_refused_, and the next search or write
 * reports it. Writes are noted with the owning session before they reach the engine. On release
 * the cursor is offered to the session's kept cursors, and closed when they decline it.
 */
#include "morvalen_wt/cursor.h"

#include <wiredtiger.h>

#include <array>

#include "kept_cursors.h"
#include "session_events.h"
#include "morvalen_wt/text.h"

namespace morvalen_wt {

namespace {

// The item only points at `bytes`, which must stay alive and in place until the engine is done
// with it.
WT_ITEM item_of(std::string_view bytes) {
  WT_ITEM item{};
  item.data = bytes.data();
  item.size = bytes.size();
  return item;
}

// Copies by size, NUL bytes included, so the result outlives the cursor's position.
std::string bytes_of(const WT_ITEM& item) {
  if (item.data == nullptr) return {};
  return std::string(static_cast<const char*>(item.data), item.size);
}

// owned_text, with the common all-ASCII text (valid as it is) copied
// without the per-character UTF-8 walk.
std::string text_of(const char* text) {
  if (text == nullptr) return {};
  // For "ab" p stops at the NUL, 2 bytes in, and those 2 are copied. For "aé" it stops at the
  // first byte of é, which is above 0x7F, and owned_text goes over the whole text.
  const char* p = text;
  while (*p != '\0' && static_cast<unsigned char>(*p) < 0x80) ++p;
  if (*p == '\0') return std::string(text, static_cast<size_t>(p - text));
  return owned_text(text);
}

}  // namespace

// The source is left with null pointers, so its close does nothing and the engine cursor keeps a
// single owner.
Cursor::Cursor(Cursor&& other) noexcept
    : cursor_(std::exchange(other.cursor_, nullptr)),
      home_(std::exchange(other.home_, nullptr)),
      owner_(std::exchange(other.owner_, nullptr)),
      config_id_(other.config_id_),
      key_texts_(std::move(other.key_texts_)),
      key_bytes_(std::move(other.key_bytes_)),
      value_bytes_(std::move(other.value_bytes_)),
      key_refused_(other.key_refused_) {}

Cursor& Cursor::operator=(Cursor&& other) noexcept {
  if (this != &other) {
    // The cursor held so far is released first; overwriting cursor_ without this would leak it.
    close();
    cursor_ = std::exchange(other.cursor_, nullptr);
    home_ = std::exchange(other.home_, nullptr);
    owner_ = std::exchange(other.owner_, nullptr);
    config_id_ = other.config_id_;
    key_texts_ = std::move(other.key_texts_);
    key_bytes_ = std::move(other.key_bytes_);
    value_bytes_ = std::move(other.value_bytes_);
    key_refused_ = other.key_refused_;
  }
  return *this;
}

Cursor::~Cursor() { close(); }

void Cursor::close() {
  if (cursor_ == nullptr) return;
  // Both pointers are cleared before the cursor is let go, so a second close, such as the
  // destructor's after an explicit one, returns at once.
  __wt_cursor* cursor = std::exchange(cursor_, nullptr);
  KeptCursors* home = std::exchange(home_, nullptr);
  // keep declines a cursor that is uncached or fails to reset, and it is closed here; a kept one
  // stays open for a later open_cursor.
  if (home == nullptr || !home->keep(cursor, config_id_)) cursor->close(cursor);
}

// A key string may be moved (vector growth, SSO) only while the engine holds
// no pointer into it: every setter re-passes all pointers right after.
bool Cursor::keep_key_texts(std::initializer_list<std::string_view> texts) {
  // Every text is checked before one is stored, so a refused set leaves the earlier key texts as
  // they were. With "a" and "b\0c" the second is refused: an S column ends at its first NUL, so
  // the key would silently be cut to "b".
  for (auto t : texts) {
    if (t.find('\0') != std::string_view::npos) {
      key_refused_ = true;
      return false;
    }
  }
  key_texts_.resize(texts.size());
  size_t i = 0;
  for (auto t : texts) key_texts_[i++].assign(t);
  key_refused_ = false;
  return true;
}

// A refused text never reaches the engine, which may still hold an older key; key_refused_ is what
// stops the next search or write from using that one.
void Cursor::set_key_s(std::string_view a) {
  if (!keep_key_texts({a})) return;
  cursor_->set_key(cursor_, key_texts_[0].c_str());
}

// The engine's set_key is variadic, so the arguments must match the cursor's key format in number
// and type, which the compiler cannot check. Here that is one 64-bit integer.
void Cursor::set_key_q(int64_t a) {
  key_refused_ = false;
  cursor_->set_key(cursor_, a);
}

void Cursor::set_key_ss(std::string_view a, std::string_view b) {
  if (!keep_key_texts({a, b})) return;
  cursor_->set_key(cursor_, key_texts_[0].c_str(), key_texts_[1].c_str());
}

void Cursor::set_key_sss(std::string_view a, std::string_view b, std::string_view c) {
  if (!keep_key_texts({a, b, c})) return;
  cursor_->set_key(cursor_, key_texts_[0].c_str(), key_texts_[1].c_str(), key_texts_[2].c_str());
}

void Cursor::set_key_ssq(std::string_view a, std::string_view b, int64_t q) {
  if (!keep_key_texts({a, b})) return;
  cursor_->set_key(cursor_, key_texts_[0].c_str(), key_texts_[1].c_str(), q);
}

// The u column goes in as a pointer to a WT_ITEM over the copy in key_bytes_, so the caller's
// bytes may go once this returns.
void Cursor::set_key_ssu(std::string_view a, std::string_view b, std::string_view bytes) {
  if (!keep_key_texts({a, b})) return;
  key_bytes_.assign(bytes);
  WT_ITEM item = item_of(key_bytes_);
  cursor_->set_key(cursor_, key_texts_[0].c_str(), key_texts_[1].c_str(), &item);
}

void Cursor::set_key_sssu(std::string_view a, std::string_view b, std::string_view c,
                          std::string_view bytes) {
  if (!keep_key_texts({a, b, c})) return;
  key_bytes_.assign(bytes);
  WT_ITEM item = item_of(key_bytes_);
  cursor_->set_key(cursor_, key_texts_[0].c_str(), key_texts_[1].c_str(), key_texts_[2].c_str(),
                   &item);
}

// Copies first, so the caller's bytes need not outlive the call; lend_value_u alone skips that
// copy.
void Cursor::set_value_u(std::string_view bytes) {
  value_bytes_.assign(bytes);
  lend_value_u(value_bytes_);
}

// The engine is given a pointer, not a copy: the caller must keep `bytes` alive and unchanged
// until the write that uses them has returned.
void Cursor::lend_value_u(std::string_view bytes) {
  WT_ITEM item = item_of(bytes);
  cursor_->set_value(cursor_, &item);
}

void Cursor::set_value_q(int64_t v) { cursor_->set_value(cursor_, v); }

// WT_NOTFOUND becomes an error here like any other nonzero code; next, prev and seek_at_or_after
// are the ones that turn it into a plain false.
std::expected<void, WtError> Cursor::checked(int rc) const {
  if (rc != 0) return std::unexpected(WtError::from_code(rc));
  return {};
}

// get_key unpacks by the key format, so the out pointers must match it in number and type. The
// text it hands out belongs to the engine, hence the copy.
std::expected<std::string, WtError> Cursor::get_key_s() const {
  const char* a = nullptr;
  if (auto r = checked(cursor_->get_key(cursor_, &a)); !r) return std::unexpected(r.error());
  return text_of(a);
}

std::expected<int64_t, WtError> Cursor::get_key_q() const {
  int64_t a = 0;
  if (auto r = checked(cursor_->get_key(cursor_, &a)); !r) return std::unexpected(r.error());
  return a;
}

std::expected<std::pair<std::string, std::string>, WtError> Cursor::get_key_ss() const {
  const char *a = nullptr, *b = nullptr;
  if (auto r = checked(cursor_->get_key(cursor_, &a, &b)); !r) return std::unexpected(r.error());
  return std::pair(text_of(a), text_of(b));
}

std::expected<std::tuple<std::string, std::string, std::string>, WtError> Cursor::get_key_sss()
    const {
  const char *a = nullptr, *b = nullptr, *c = nullptr;
  if (auto r = checked(cursor_->get_key(cursor_, &a, &b, &c)); !r) {
    return std::unexpected(r.error());
  }
  return std::tuple(text_of(a), text_of(b), text_of(c));
}

std::expected<std::tuple<std::string, std::string, int64_t>, WtError> Cursor::get_key_ssq() const {
  const char *a = nullptr, *b = nullptr;
  int64_t q = 0;
  if (auto r = checked(cursor_->get_key(cursor_, &a, &b, &q)); !r) {
    return std::unexpected(r.error());
  }
  return std::tuple(text_of(a), text_of(b), q);
}

// The last column may hold NUL bytes, so it is read by size through a WT_ITEM and not as a C
// string.
std::expected<std::tuple<std::string, std::string, std::string>, WtError> Cursor::get_key_ssu()
    const {
  const char *a = nullptr, *b = nullptr;
  WT_ITEM item{};
  if (auto r = checked(cursor_->get_key(cursor_, &a, &b, &item)); !r) {
    return std::unexpected(r.error());
  }
  return std::tuple(text_of(a), text_of(b), bytes_of(item));
}

std::expected<std::tuple<std::string, std::string, std::string, std::string>, WtError>
Cursor::get_key_sssu() const {
  const char *a = nullptr, *b = nullptr, *c = nullptr;
  WT_ITEM item{};
  if (auto r = checked(cursor_->get_key(cursor_, &a, &b, &c, &item)); !r) {
    return std::unexpected(r.error());
  }
  return std::tuple(text_of(a), text_of(b), text_of(c), bytes_of(item));
}

std::expected<std::string, WtError> Cursor::get_value_u() const {
  WT_ITEM item{};
  if (auto r = checked(cursor_->get_value(cursor_, &item)); !r) return std::unexpected(r.error());
  return bytes_of(item);
}

// The views point into memory the cursor holds, so they must not be used once it moves, is reset
// or closed, or gets another key. Unlike in get_key_ssq, invalid UTF-8 is passed on as it is.
std::expected<std::tuple<std::string_view, std::string_view, int64_t>, WtError>
Cursor::view_key_ssq() const {
  const char *a = nullptr, *b = nullptr;
  int64_t q = 0;
  if (auto r = checked(cursor_->get_key(cursor_, &a, &b, &q)); !r) {
    return std::unexpected(r.error());
  }
  return std::tuple(std::string_view(a), std::string_view(b), q);
}

std::expected<std::string_view, WtError> Cursor::view_value_u() const {
  // A u value (or any value of a raw cursor) is handed over as the engine
  // holds it: read in place, as held_key does for keys.
  const uint32_t flags = cursor_->flags;
  // Either flag means that the cursor holds a value; without one, get_value below supplies the
  // error. Any other format on a cursor that is not raw needs unpacking, so it goes through
  // get_value too.
  if ((flags & (WT_CURSTD_VALUE_EXT | WT_CURSTD_VALUE_INT)) != 0 &&
      ((flags & WT_CURSTD_RAW) != 0 || std::string_view(cursor_->value_format) == "u")) {
    if (cursor_->value.data == nullptr) return std::string_view();
    return std::string_view(static_cast<const char*>(cursor_->value.data), cursor_->value.size);
  }
  WT_ITEM item{};
  if (auto r = checked(cursor_->get_value(cursor_, &item)); !r) return std::unexpected(r.error());
  return std::string_view(static_cast<const char*>(item.data), item.size);
}

void Cursor::set_key_raw(std::string_view packed) {
  key_bytes_.assign(packed);
  lend_key_raw(key_bytes_);
}

// Packed bytes may contain NULs, so nothing is refused here and an earlier refusal is lifted. The
// bytes are lent: they must stay alive until the engine has used the key.
void Cursor::lend_key_raw(std::string_view packed) {
  key_refused_ = false;
  WT_ITEM item = item_of(packed);
  cursor_->set_key(cursor_, &item);
}

// The packed bytes of the key the cursor holds, as the engine keeps them
// for get_key: a raw cursor's get_key hands over exactly these, another
// unpacks them by the key format, each after entering and leaving the
// engine's API. Row loops that read a key per step skip that round; a
// cursor without a key goes through get_key, which words the error.
std::optional<std::string_view> Cursor::held_key() const {
  // WT_CURSTD_KEY_SET is a mask of two flags, one for a key in outside memory and one for a key in
  // the engine's, so a nonzero result is enough.
  if ((cursor_->flags & WT_CURSTD_KEY_SET) == 0) return std::nullopt;
  if (cursor_->key.data == nullptr) return std::string_view();
  return std::string_view(static_cast<const char*>(cursor_->key.data), cursor_->key.size);
}

std::expected<std::string_view, WtError> Cursor::view_key_raw() const {
  // On a cursor that is not raw, the held bytes can differ from what get_key returns, so the
  // shortcut is limited to raw ones.
  if ((cursor_->flags & WT_CURSTD_RAW) != 0) {
    if (auto held = held_key()) return *held;
  }
  WT_ITEM item{};
  if (auto r = checked(cursor_->get_key(cursor_, &item)); !r) return std::unexpected(r.error());
  return std::string_view(static_cast<const char*>(item.data), item.size);
}

std::expected<std::tuple<std::string_view, std::string_view, std::string_view, std::string_view>,
              WtError>
Cursor::view_key_sssu() const {
  // Three S columns, each its text and a NUL, then the u column's bytes to
  // the end (see packed_keys.h): read in place when the table's format is
  // that one.
  if (std::string_view(cursor_->key_format) == "SSSu") {
    if (auto held = held_key()) {
      std::array<std::string_view, 3> texts;
      std::string_view rest = *held;
      bool whole = true;
      for (std::string_view& text : texts) {
        // The held bytes "a\0bc\0\0xyz" are cut at 1, then 2, then 0, which gives "a", "bc" and an
        // empty third text; "xyz" is left for the u column.
        const size_t end = rest.find('\0');
        // Fewer than three NULs means the bytes do not have the expected shape, so the outcome is
        // left to get_key below.
        if (end == std::string_view::npos) {
          whole = false;
          break;
        }
        text = rest.substr(0, end);
        rest.remove_prefix(end + 1);
      }
      if (whole) return std::tuple(texts[0], texts[1], texts[2], rest);
    }
  }
  const char *a = nullptr, *b = nullptr, *c = nullptr;
  WT_ITEM item{};
  if (auto r = checked(cursor_->get_key(cursor_, &a, &b, &c, &item)); !r) {
    return std::unexpected(r.error());
  }
  const std::string_view bytes =
      item.data == nullptr ? std::string_view()
                           : std::string_view(static_cast<const char*>(item.data), item.size);
  return std::tuple(std::string_view(a), std::string_view(b), std::string_view(c), bytes);
}

// view_value_u already tests for a raw cursor, so raw values need no path of their own.
std::expected<std::string_view, WtError> Cursor::view_value_raw() const { return view_value_u(); }

std::expected<int64_t, WtError> Cursor::get_value_q() const {
  int64_t v = 0;
  if (auto r = checked(cursor_->get_value(cursor_, &v)); !r) return std::unexpected(r.error());
  return v;
}

std::expected<std::string, WtError> Cursor::get_value_s() const {
  const char* v = nullptr;
  if (auto r = checked(cursor_->get_value(cursor_, &v)); !r) return std::unexpected(r.error());
  return text_of(v);
}

std::expected<void, WtError> Cursor::search() {
  if (key_refused_) return std::unexpected(WtError::interior_nul());
  return checked(cursor_->search(cursor_));
}

// The result tells where the cursor landed: below 0 on a smaller key, 0 on the key itself, above 0
// on a larger one.
std::expected<int, WtError> Cursor::search_near() {
  if (key_refused_) return std::unexpected(WtError::interior_nul());
  int exact = 0;
  if (auto r = checked(cursor_->search_near(cursor_, &exact)); !r) {
    return std::unexpected(r.error());
  }
  return exact;
}

std::expected<bool, WtError> Cursor::seek_at_or_after() {
  auto near = search_near();
  if (!near) {
    // An empty table has no nearest key, which is an answer here and not an error.
    if (near.error().code == WT_NOTFOUND) return false;
    return std::unexpected(std::move(near.error()));
  }
  // With keys 10 and 30, a search for 20 may land on 30 (above 0, done) or on 10 (below 0), from
  // where one step reaches 30. A search for 40 lands on 30, and next then finds the end and gives
  // false.
  if (*near >= 0) return true;
  return next();
}

// Positioning replaces whatever key was set, so a refused key no longer
// stands in the way.
std::expected<bool, WtError> Cursor::next() {
  key_refused_ = false;
  int rc = cursor_->next(cursor_);
  if (rc == WT_NOTFOUND) return false;
  if (rc != 0) return std::unexpected(WtError::from_code(rc));
  return true;
}

// Without a position this starts at the last record, as next starts at the first.
std::expected<bool, WtError> Cursor::prev() {
  key_refused_ = false;
  int rc = cursor_->prev(cursor_);
  if (rc == WT_NOTFOUND) return false;
  if (rc != 0) return std::unexpected(WtError::from_code(rc));
  return true;
}

// Gives up the position, and with it the page it pins, and lifts a refusal.
std::expected<void, WtError> Cursor::reset() {
  key_refused_ = false;
  return checked(cursor_->reset(cursor_));
}

// The change is noted before the engine call, so an insert that fails counts as well; a refused
// key returns before either step.
std::expected<void, WtError> Cursor::insert() {
  if (key_refused_) return std::unexpected(WtError::interior_nul());
  if (owner_ != nullptr) owner_->note_change();
  return checked(cursor_->insert(cursor_));
}

std::expected<void, WtError> Cursor::update() {
  if (key_refused_) return std::unexpected(WtError::interior_nul());
  if (owner_ != nullptr) owner_->note_change();
  return checked(cursor_->update(cursor_));
}

// Needs a key but no value; the change is noted first, as for insert.
std::expected<void, WtError> Cursor::remove() {
  if (key_refused_) return std::unexpected(WtError::interior_nul());
  if (owner_ != nullptr) owner_->note_change();
  return checked(cursor_->remove(cursor_));
}

}  // namespace morvalen_wt
