// The columns of a SELECT without FROM: a value folded at planning, or a
// kind the executor resolves when the statement runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"

namespace morvalen_pgplan {

struct ConstCol {
  enum class Kind : uint8_t {
    Value,
    CurrentSetting,
    SetConfig,
    BackendPid,
    CancelBackend,
    TerminateBackend,
    SessionUser,
    CurrentDatabase,
    Sleep,
    Notify,
    ListeningChannels,
    SourceValue,
  };
  Kind kind = Kind::Value;
  morvalen_core::BsonValue value;    // Value, SetConfig's value, Sleep's seconds, Notify's channel
  morvalen_core::BsonValue payload;  // Notify's payload
  std::string name;                  // the setting of CurrentSetting and SetConfig
  bool flag = false;                 // CurrentSetting's missing_ok, SetConfig's is_local
  std::vector<ConstCol> pid;         // the boxed pid of CancelBackend and TerminateBackend

  static ConstCol of(Kind k) {
    ConstCol c;
    c.kind = k;
    return c;
  }
  static ConstCol of_value(morvalen_core::BsonValue v) {
    ConstCol c;
    c.value = std::move(v);
    return c;
  }
  ConstCol clone() const { return *this; }  // the box is a vector: copies are deep
  std::string_view kind_name() const;

  template <typename F>
  void fields(F&& f) const {
    f("kind", std::string(kind_name()));
    switch (kind) {
      case Kind::Value:
        f("value", value);
        break;
      case Kind::CurrentSetting:
        f("name", name);
        f("missing_ok", flag);
        break;
      case Kind::SetConfig:
        f("name", name);
        f("value", value);
        f("is_local", flag);
        break;
      case Kind::CancelBackend:
      case Kind::TerminateBackend:
        f("pid", pid);
        break;
      case Kind::Sleep:
        f("seconds", value);
        break;
      case Kind::Notify:
        f("channel", value);
        f("payload", payload);
        break;
      default:
        break;
    }
  }
  friend bool operator==(const ConstCol&, const ConstCol&) = default;
};

// One output column of a constant SELECT.
struct ConstColumn {
  std::string name;
  ConstCol col;
  std::string type;
  int32_t typmod = -1;
  template <typename F>
  void fields(F&& f) const {
    f("name", name);
    f("col", col);
    f("type", type);
    f("typmod", typmod);
  }
  friend bool operator==(const ConstColumn&, const ConstColumn&) = default;
};

}  // namespace morvalen_pgplan
