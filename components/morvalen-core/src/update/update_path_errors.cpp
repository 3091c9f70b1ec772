// Checks of an update document's paths before anything is applied, and the
// texts that explain why a path cannot be used.
#include <fmt/format.h>

#include "morvalen_core/paths.h"
#include "update_internal.h"

namespace morvalen_core::update {
namespace {

// Checks an update document's paths against each other and against the stored document, and words
// the errors. update_path_fault does the walk and stops at the first fault. update_spec_error
// turns that fault into a code and text, and path_conflict_error keeps it only when it is a
// conflict. path_not_viable_error is separate: it needs the document and looks for a path that the
// document blocks.
constexpr int32_t kFailedToParse = 9;
constexpr int32_t kConflictingUpdateOperators = 40;
constexpr int32_t kEmptyFieldName = 56;
constexpr std::string_view kEmptyPath = "An empty update path is not valid.";

std::string join(std::span<const std::string_view> parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += parts[i];
  }
  return out;
}

// Whether splitting a non-empty path at its dots gives an empty name.
bool has_empty_component(std::string_view path) {
  // front() and back() are undefined on an empty view, so the caller must rule out the empty path
  // first. ".a", "a." and "a..b" all match.
  return path.front() == '.' || path.back() == '.' || path.find("..") != std::string_view::npos;
}

// Shared by both callers that report a conflict, so their texts stay identical.
std::string conflict_message(const UpdatePathFault& f) {
  return fmt::format("Updating the path '{}' would create a conflict at '{}'", f.path, f.prefix);
}

}  // namespace

std::optional<UpdatePathFault> update_path_fault(const BsonDocument& update) {
  if (!is_operator_form(update)) return std::nullopt;
  using Kind = UpdatePathFault::Kind;
  // Component lists of the paths of earlier operators; they view into the
  // update document.
  std::vector<std::vector<std::string_view>> recorded;
  for (const auto& [name, arg] : update) {
    // "$currentDate" passes here, since its table entry exists even though its function is null.
    if (detail::find_operator(name) == nullptr) {
      // The operator's name travels in the path member, where update_spec_error reads it.
      return UpdatePathFault{Kind::kUnknownOperator, "", name, ""};
    }
    const BsonDocument* fields = arg.get_if<BsonDocument>();
    if (fields == nullptr) continue;
    const bool keep = update.size() > 1;
    std::vector<std::vector<std::string_view>> kept;
    for (const auto& [path, value] : *fields) {
      std::string_view checked[2] = {path, {}};
      size_t n_checked = 1;
      // $rename touches two paths, its key and its string value, so both are checked. A target
      // equal to the source is not checked twice.
      if (name == "$rename" && value.is_string() && value.as_string() != path) {
        checked[n_checked++] = value.as_string();
      }
      for (size_t c = 0; c < n_checked; ++c) {
        const std::string_view t = checked[c];
        if (t.empty()) return UpdatePathFault{Kind::kInvalidPath, std::string(kEmptyPath), "", ""};
        if (has_empty_component(t)) {
          return UpdatePathFault{
              Kind::kInvalidPath,
              fmt::format("The update path '{}' contains an empty field name, which is not "
                          "allowed.",
                          t),
              "", ""};
        }
        // Paths of one operator are only held against earlier operators':
        // with a lone operator there is nothing to hold them against.
        if (!keep) continue;
        std::vector<std::string_view> parts = paths::split_path(t);
        for (const auto& earlier : recorded) {
          // Two paths conflict when one equals or leads to the other, compared by whole
          // components. After "a.b" in $set, "a" in $inc gives n = 1 and a conflict at "a", while
          // "a.bc" differs in its second component and passes.
          const size_t n = std::min(earlier.size(), parts.size());
          if (!std::equal(parts.begin(), parts.begin() + n, earlier.begin())) continue;
          const auto& shorter = parts.size() < earlier.size() ? parts : earlier;
          return UpdatePathFault{Kind::kConflict, "", std::string(t), join(shorter)};
        }
        kept.push_back(std::move(parts));
      }
    }
    // The views point into the update's own strings, so moving the lists leaves them valid.
    for (auto& k : kept) recorded.push_back(std::move(k));
  }
  return std::nullopt;
}

std::optional<UpdateSpecError> update_spec_error(const BsonDocument& update) {
  auto fault = update_path_fault(update);
  if (!fault) return std::nullopt;
  switch (fault->kind) {
    // Only this kind arrives with its message already written.
    case UpdatePathFault::Kind::kInvalidPath:
      return UpdateSpecError{kEmptyFieldName, fault->message};
    case UpdatePathFault::Kind::kUnknownOperator:
      return UpdateSpecError{kFailedToParse,
                             fmt::format("Unknown modifier: {}. Expected a valid update modifier "
                                         "or pipeline-style update specified as an array",
                                         fault->path)};
    case UpdatePathFault::Kind::kConflict:
      return UpdateSpecError{kConflictingUpdateOperators, conflict_message(*fault)};
  }
  return std::nullopt;
}

std::optional<std::string> path_conflict_error(const BsonDocument& update) {
  auto fault = update_path_fault(update);
  // An unknown operator or invalid path met before the conflict gives no value here.
  if (!fault || fault->kind != UpdatePathFault::Kind::kConflict) return std::nullopt;
  return conflict_message(*fault);
}

std::optional<std::string> path_not_viable_error(const BsonDocument& doc,
                                                 const BsonDocument& update) {
  for (const auto& [name, arg] : update) {
    if (name.empty() || name == "$unset" || !name.starts_with('$') || !arg.is_document()) {
      continue;
    }
    for (const auto& entry : arg.as_document()) {
      const std::string& path = entry.first;
      // Such a path names real elements only after expand_path has resolved it.
      if (detail::looks_positional(path)) continue;
      auto block = paths::path_block(doc, path);
      if (!block) continue;
      // The blocker is read only when the prefix is non-empty. Prefix "a" with a blocker rendered
      // as 5 gives "{a: 5}", the doubled braces being fmt's escape for literal ones.
      const std::string element =
          block->prefix.empty()
              ? "{}"
              : fmt::format("{{{}: {}}}", block->prefix, render_value(*block->blocker));
      return fmt::format("Cannot create field '{}' in element {}", block->part, element);
    }
  }
  return std::nullopt;
}

}  // namespace morvalen_core::update
