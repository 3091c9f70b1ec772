// Type tests for the walks over a plan's stored values: a record lists its
// fields through `fields`, and the containers a walk steps into.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace morvalen_pgplan::field_walk {

template <typename T>
concept Record = requires(const T& t) {
  t.fields([](std::string_view, const auto&) {});
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsPair : std::false_type {};
template <typename A, typename B>
struct IsPair<std::pair<A, B>> : std::true_type {};

}  // namespace morvalen_pgplan::field_walk
