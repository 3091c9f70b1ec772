// Portals: a bound statement with its parameter values and formats.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "halvern/api/stmt.h"
#include "halvern/bytes.h"
#include "halvern/messages/query.h"

namespace halvern::api::results {
struct QueryResponse;
}

namespace halvern::api::portal {

enum class FieldFormat : int16_t { Text = 0, Binary = 1 };

// The formats of a list of values, made from a Bind message's 16-bit codes:
// no code is all text; one code is all binary when it is 1, else all text;
// two or more give each position its own, where 1 is binary and any other
// code, or a position beyond the list, is text.
class Format {
 public:
  enum class Kind : uint8_t { UnifiedText, UnifiedBinary, Individual };

  Format() = default;
  static Format from_codes(std::span<const int16_t> codes);

  Kind kind() const { return kind_; }
  const std::vector<int16_t>& codes() const { return codes_; }
  FieldFormat format_for(size_t index) const;
  bool is_binary(size_t index) const { return format_for(index) == FieldFormat::Binary; }

  friend bool operator==(const Format&, const Format&) = default;

 private:
  Kind kind_ = Kind::UnifiedText;
  std::vector<int16_t> codes_;  // Individual only
};

// How far Execute has taken a portal. Guarded by its own mutex; an Execute
// that is still running holds its own handle, so replacing the portal does
// not pull the state from under it.
struct PortalExecutionState {
  enum class Phase : uint8_t { NotStarted, Started, Finished };
  std::mutex mutex;
  Phase phase = Phase::NotStarted;
  // While started: the statement's tag, columns and the rows not yet sent.
  std::shared_ptr<results::QueryResponse> result;
};

template <typename S>
struct Portal {
  std::string name;  // the Bind portal name, or DEFAULT_NAME
  // The bound statement; the portal keeps it alive after Close or a new
  // Parse of the same name.
  std::shared_ptr<const stmt::StoredStatement<S>> statement;
  Format parameter_format;
  std::vector<std::optional<Bytes>> parameters;  // absent is SQL NULL
  Format result_format;
  std::shared_ptr<PortalExecutionState> state;

  // A portal from a Bind message and the statement it names, in its initial
  // execution state. Counts and values are taken as they are.
  static Portal from_bind(const messages::extendedquery::Bind& bind,
                          std::shared_ptr<const stmt::StoredStatement<S>> statement) {
    Portal portal;
    portal.assign_bind(bind, std::move(statement));
    return portal;
  }

  // Makes this portal the one from_bind would make, in the storage it
  // already has: its name, its list of values and its execution state
  // (when nothing else holds that) are reused rather than allocated.
  void assign_bind(const messages::extendedquery::Bind& bind,
                   std::shared_ptr<const stmt::StoredStatement<S>> bound) {
    name.assign(name_view_or_default(bind.portal_name));
    statement = std::move(bound);
    parameter_format = Format::from_codes(bind.parameter_format_codes);
    parameters.assign(bind.parameters.begin(), bind.parameters.end());
    result_format = Format::from_codes(bind.result_format_codes);
    if (state && state.use_count() == 1) {
      std::lock_guard lock(state->mutex);
      state->phase = PortalExecutionState::Phase::NotStarted;
      state->result.reset();
    } else {
      state = std::make_shared<PortalExecutionState>();
    }
  }
};

}  // namespace halvern::api::portal
