// An engine cursor over one table, with typed accessors for the packed
// formats of the store's tables: S is a NUL-terminated text, q a signed
// 64-bit integer, u a byte string.
//
// The engine keeps pointers to the memory given to set_key / set_value until
// the next cursor operation has used them, so the cursor owns copies of the
// last key and value set, except those that the lend_ setters pass on. A
// cursor belongs to its session's thread and must be released before the
// session that opened it. A released table cursor is reset and kept by its
// session for a later open of the same table with the same configuration.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "morvalen_wt/error.h"

struct __wt_cursor;

namespace morvalen_wt {

class KeptCursors;
struct SessionEvents;

class Cursor {
  // What only a session can show: opening builds the cursor straight into
  // the returned result, which would otherwise take a move of its buffers.
  struct OpenKey {
   private:
    friend class Session;
    OpenKey() = default;
  };

 public:
  Cursor() = default;
  Cursor(OpenKey, __wt_cursor* cursor, KeptCursors* home, int config_id, SessionEvents* owner)
      : cursor_(cursor), home_(home), owner_(owner), config_id_(config_id) {}
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  // Closes the engine cursor once (its result ignored) if it is still open.
  ~Cursor();

  // Setters never fail. An S column cannot carry a NUL byte: a key holding
  // one is not passed to the engine, and the next positioning or change
  // fails with code 22 instead of addressing a shorter key.
  void set_key_s(std::string_view a);
  void set_key_q(int64_t a);
  void set_key_ss(std::string_view a, std::string_view b);
  void set_key_sss(std::string_view a, std::string_view b, std::string_view c);
  void set_key_ssq(std::string_view a, std::string_view b, int64_t q);
  void set_key_ssu(std::string_view a, std::string_view b, std::string_view bytes);
  void set_key_sssu(std::string_view a, std::string_view b, std::string_view c,
                    std::string_view bytes);
  void set_value_u(std::string_view bytes);
  void set_value_q(int64_t v);
  // set_value_u without the copy: the bytes must stay as they are until the
  // cursor's next operation has used them.
  void lend_value_u(std::string_view bytes);

  // Getters return owned copies; texts have invalid UTF-8 replaced by U+FFFD.
  std::expected<std::string, WtError> get_key_s() const;
  std::expected<int64_t, WtError> get_key_q() const;
  std::expected<std::pair<std::string, std::string>, WtError> get_key_ss() const;
  std::expected<std::tuple<std::string, std::string, std::string>, WtError> get_key_sss() const;
  std::expected<std::tuple<std::string, std::string, int64_t>, WtError> get_key_ssq() const;
  std::expected<std::tuple<std::string, std::string, std::string>, WtError> get_key_ssu() const;
  std::expected<std::tuple<std::string, std::string, std::string, std::string>, WtError>
  get_key_sssu() const;
  std::expected<std::string, WtError> get_value_u() const;
  // Views of the engine's own bytes, valid until the cursor's next
  // operation; texts as stored, unchecked.
  std::expected<std::tuple<std::string_view, std::string_view, int64_t>, WtError> view_key_ssq()
      const;
  std::expected<std::string_view, WtError> view_value_u() const;
  std::expected<int64_t, WtError> get_value_q() const;
  std::expected<std::string, WtError> get_value_s() const;

  // Positions on the key set; a missing key fails with code -31803.
  std::expected<void, WtError> search();
  // Negative: resting on a smaller key; 0: on the key; positive: larger.
  std::expected<int, WtError> search_near();
  // Positions on the first record at or after the key set: true when there
  // is one, false when the table holds nothing from that key on.
  std::expected<bool, WtError> seek_at_or_after();
  // True when a record is under the cursor; false at the end of the table.
  std::expected<bool, WtError> next();
  std::expected<bool, WtError> prev();
  std::expected<void, WtError> reset();
  // Writes the key and value set, replacing an existing record unless the
  // cursor was opened with "overwrite=false" (then code -31801).
  std::expected<void, WtError> insert();
  std::expected<void, WtError> update();
  std::expected<void, WtError> remove();

  bool is_open() const { return cursor_ != nullptr; }

  // For a cursor opened with "raw": the key as packed bytes (see
  // packed_keys.h), and views of the current key and value as packed,
  // valid until the cursor's next operation.
  void set_key_raw(std::string_view packed);
  // set_key_raw without the copy, on the terms of lend_value_u.
  void lend_key_raw(std::string_view packed);
  std::expected<std::string_view, WtError> view_key_raw() const;
  std::expected<std::string_view, WtError> view_value_raw() const;
  // A view of the current key of an SSSu table, as view_key_ssq.
  std::expected<std::tuple<std::string_view, std::string_view, std::string_view, std::string_view>,
                WtError>
  view_key_sssu() const;

 private:
  friend class Session;
  // Copies `texts` into the kept key texts; false when one holds a NUL.
  bool keep_key_texts(std::initializer_list<std::string_view> texts);
  std::expected<void, WtError> checked(int rc) const;
  // The packed bytes of the key the engine holds for the cursor; none
  // when it holds no key.
  std::optional<std::string_view> held_key() const;
  void close();

  __wt_cursor* cursor_ = nullptr;
  // The session's kept cursors, which take this one back when released.
  KeptCursors* home_ = nullptr;
  // The session's events, which count the changes made through it.
  SessionEvents* owner_ = nullptr;
  int config_id_ = 0;
  std::vector<std::string> key_texts_;
  std::string key_bytes_;
  std::string value_bytes_;
  // Set when the last key could not be passed to the engine.
  bool key_refused_ = false;
};

}  // namespace morvalen_wt
