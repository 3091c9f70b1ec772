// generate_series values and arguments.
#include "morvalen_pgplan/series.h"

#include <charconv>
#include <optional>

#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/pgtypes.h"

namespace morvalen_pgplan {

using morvalen_core::BsonValue;

namespace {

constexpr std::string_view kNoSuchSignature =
    "function generate_series does not exist with that argument list";
constexpr std::string_view kDoubleSignature =
    "function generate_series(integer, double precision) does not exist";
constexpr std::string_view kZeroStep = "step size cannot equal zero";
constexpr std::string_view kBadInteger = "invalid input syntax for type integer: ";
constexpr std::string_view kOver = "generate_series over ";

// One argument: nothing for NULL.
Result<std::optional<int64_t>> series_arg(const PgQuery__Node* node,
                                          std::span<const BsonValue> params) {
  auto v = const_value(node, params);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return std::optional<int64_t>();
  if (v->is_int32()) return std::optional<int64_t>(v->as_int32());
  if (v->is_int64()) return std::optional<int64_t>(v->as_int64());
  if (v->is_string()) {
    const std::string& text = v->as_string();
    std::string_view t = text;
    const auto space = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!t.empty() && space(t.front())) t.remove_prefix(1);
    while (!t.empty() && space(t.back())) t.remove_suffix(1);
    std::string_view digits = t;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t out = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (digits.empty() || (digits.front() == '-' && t.front() == '+') || r.ec != std::errc() ||
        r.ptr != digits.data() + digits.size())
      return std::unexpected(Error::invalid_text(std::string(kBadInteger) + "\"" + text + "\""));
    return std::optional<int64_t>(out);
  }
  if (v->is_double())
    return std::unexpected(Error::undefined_function(std::string(kDoubleSignature)));
  return std::unexpected(Error::unsupported(std::string(kOver) + inferred_type(*v)));
}

}  // namespace

Series::Iterator& Series::Iterator::operator++() {
  int64_t next = 0;
  if (__builtin_add_overflow(cur_, s_->step, &next) ||
      (s_->step > 0 ? next > s_->stop : next < s_->stop)) {
    done_ = true;
  } else {
    cur_ = next;
  }
  return *this;
}

Series::Iterator Series::Values::begin() const {
  const bool empty = s->step == 0 || (s->step > 0 ? s->start > s->stop : s->start < s->stop);
  return Iterator(s, empty);
}

Result<Series> series_from_args(const PgQuery__FuncCall& call, std::span<const BsonValue> params) {
  if (call.n_args != 2 && call.n_args != 3)
    return std::unexpected(Error::parse(std::string(kNoSuchSignature)));
  std::optional<int64_t> step = 1;
  if (call.n_args == 3) {
    auto s = series_arg(call.args[2], params);
    if (!s) return std::unexpected(s.error());
    if (*s && **s == 0) return std::unexpected(Error::invalid_parameter(std::string(kZeroStep)));
    step = *s;
  }
  auto start = series_arg(call.args[0], params);
  if (!start) return std::unexpected(start.error());
  auto stop = series_arg(call.args[1], params);
  if (!stop) return std::unexpected(stop.error());
  Series out;
  if (*start && *stop && step) {
    out.start = **start;
    out.stop = **stop;
    out.step = *step;
  }
  return out;
}

}  // namespace morvalen_pgplan
