// `$redact`: one expression decides at every level of a document whether to
// keep it whole, drop it, or keep its scalar fields and decide again below.
#include <fmt/format.h>

#include "morvalen_core/aggregate.h"
#include "morvalen_core/expressions.h"

namespace morvalen_core::aggregate {
namespace {

// The markers are binaries of the user-defined subtype, so that no stored
// value the expression returns by accident is mistaken for one.
constexpr uint8_t kMarkerSubtype = 0x80;
// These names become variable names in redact_vars, which is how an expression comes to reach them
// as $$KEEP, $$PRUNE and $$DESCEND.
constexpr std::string_view kMarkerNames[] = {"KEEP", "PRUNE", "DESCEND"};

// The payload is the name behind a fixed prefix, so KEEP becomes "$redact.KEEP". redact_vars and
// redact_decide both build their markers here. They must stay equal, because a marker is
// recognised by comparing whole values.
BsonValue marker(std::string_view name) {
  return BsonValue(BsonBinary{kMarkerSubtype, fmt::format("$redact.{}", name)});
}

constexpr std::string_view kNotAMarker =
    "$redact's expression should not return anything aside from the variables $$KEEP, "
    "$$DESCEND, and $$PRUNE, but returned ";

}  // namespace

// The result is what redact_decide and redact_subdoc expect as `redact_variables`. The plain
// pipeline variables would not do there, since the markers are added only here.
BsonDocument redact_vars(const BsonDocument& variables) {
  BsonDocument out = variables;
  for (std::string_view name : kMarkerNames) out.set(name, marker(name));
  return out;
}

// Answers with a RedactDecision when the expression gave a marker, and otherwise with the value
// itself. Only a failed evaluation is an error.
Result<Decision> redact_decide(const BsonDocument& document, const BsonValue& expr,
                               const BsonDocument& redact_variables) {
  auto value = expressions::eval(expr, expressions::EvalContext{document, redact_variables});
  if (!value) return std::unexpected(std::move(value.error()));
  // Position i here pairs with position i of kDecisions, so both lists must keep the same order
  // and the length that the loop below counts to.
  static const BsonValue kMarkers[] = {marker("KEEP"), marker("PRUNE"), marker("DESCEND")};
  static constexpr RedactDecision kDecisions[] = {RedactDecision::kKeep, RedactDecision::kPrune,
                                                  RedactDecision::kDescend};
  for (size_t i = 0; i < 3; ++i) {
    if (*value == kMarkers[i]) return Decision(kDecisions[i]);
  }
  // Handed back as a value and not as an error, so that redact_runtime_error can quote it in its
  // message.
  return Decision(std::move(*value));
}

// An empty optional means pruned. The expression is evaluated anew with each nested document as
// its input, so a path such as "$level" reads the field of that level and not of the outermost
// document.
Result<std::optional<BsonDocument>> redact_subdoc(const BsonDocument& document,
                                                  const BsonValue& expr,
                                                  const BsonDocument& redact_variables) {
  auto decision = redact_decide(document, expr, redact_variables);
  if (!decision) return std::unexpected(std::move(decision.error()));
  const auto* d = std::get_if<RedactDecision>(&*decision);
  // Any other answer is named, when it can be, by the runtime-error analysis.
  if (d == nullptr) return std::unexpected(Fallback::bare());
  // Keeping ends the descent: nested documents are copied without being asked about.
  if (*d == RedactDecision::kKeep) return document;
  if (*d == RedactDecision::kPrune) return std::nullopt;
  BsonDocument out;
  for (const auto& [name, value] : document) {
    // With DESCEND at the top and PRUNE for b, {a: 1, b: {c: 2}} becomes {a: 1}.
    if (value.is_document()) {
      auto sub = redact_subdoc(value.as_document(), expr, redact_variables);
      if (!sub) return std::unexpected(std::move(sub.error()));
      if (*sub) out.append(name, BsonValue(std::move(**sub)));
    } else if (value.is_array()) {
      // An array gets no decision of its own, only the documents within it do. It therefore stays
      // as a field even when all its elements are pruned, as [].
      auto list = redact_list(value.as_array(), expr, redact_variables);
      if (!list) return std::unexpected(std::move(list.error()));
      out.append(name, BsonValue(std::move(*list)));
    } else {
      out.append(name, value);
    }
  }
  return out;
}

// Calls redact_subdoc and is called by it, so documents are found through any mix of arrays and
// documents. Scalars stay in place.
Result<BsonArray> redact_list(const BsonArray& elements, const BsonValue& expr,
                              const BsonDocument& redact_variables) {
  BsonArray out;
  out.reserve(elements.size());
  for (const BsonValue& e : elements) {
    if (e.is_document()) {
      auto sub = redact_subdoc(e.as_document(), expr, redact_variables);
      if (!sub) return std::unexpected(std::move(sub.error()));
      // A pruned element leaves no gap: [1, {x: 1}, 2] becomes [1, 2].
      if (*sub) out.emplace_back(std::move(**sub));
    } else if (e.is_array()) {
      auto list = redact_list(e.as_array(), expr, redact_variables);
      if (!list) return std::unexpected(std::move(list.error()));
      out.emplace_back(std::move(*list));
    } else {
      out.push_back(e);
    }
  }
  return out;
}

std::optional<RuntimeError> redact_runtime_error(const Documents& documents,
                                                 std::span<const BsonValue> stages,
                                                 const BsonDocument& variables,
                                                 const collation::Collation* collation) {
  for (size_t i = 0; i < stages.size(); ++i) {
    if (!stages[i].is_document()) continue;
    const BsonValue* expr = stages[i].as_document().get("$redact");
    if (expr == nullptr) continue;
    // The stages before this one are run again, so that the expression sees the documents as they
    // reach $redact and not as they entered the pipeline.
    auto before = apply_pipeline(documents, stages.first(i), variables, collation);
    if (!before) return std::nullopt;
    const BsonDocument vars = redact_vars(variables);
    for (const BsonDocument& doc : *before) {
      auto decision = redact_decide(doc, *expr, vars);
      // A failed evaluation is not an answer that could be quoted, so the search goes on with the
      // next document.
      if (!decision) continue;
      if (const auto* other = std::get_if<BsonValue>(&*decision)) {
        return RuntimeError{fmt::format("{}{}", kNotAMarker, render_value_compact(*other)), 17053,
                            false};
      }
    }
  }
  return std::nullopt;
}

}  // namespace morvalen_core::aggregate
