// Results of statements as the protocol layer sends them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "halvern/messages/response.h"

namespace halvern::api::results {

// A command tag: the text of CommandComplete.
struct Tag {
  std::string command;
  std::optional<uint32_t> oid;
  std::optional<size_t> rows;

  explicit Tag(std::string command) : command(std::move(command)) {}
  Tag& with_oid(uint32_t o) {
    oid = o;
    return *this;
  }
  Tag& with_rows(size_t r) {
    rows = r;
    return *this;
  }

  // "INSERT 0 3", "SELECT 5", "BEGIN": the OID shows only beside a row count.
  std::string text() const;
  messages::response::CommandComplete into_command_complete() const { return {text()}; }
};

}  // namespace halvern::api::results
