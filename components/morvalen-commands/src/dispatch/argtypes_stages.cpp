// Shape checks of pipeline stage specifications.
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "morvalen_commands/argtypes.h"

namespace morvalen_commands::argtypes {

namespace {

using morvalen_core::BsonType;

// Takes the message by value so that callers can hand over a temporary and have it moved into the
// result.
StageProblem problem(int32_t code, std::string message) { return {code, std::move(message)}; }

// One stage's allowed field names and what it reports for an unknown one.
struct StageFields {
  std::string_view stage;
  // The list doesn't own its names. They stay valid because the rows are brace-initialised in
  // place in a namespace-scope table, so don't fill this member from a local list.
  std::initializer_list<std::string_view> allowed;
  // Empty: the 40415 "is an unknown field." text.
  int32_t unknown_code;
  // Goes before the offending name and the suffix after it, so a field foo in $bucket reads
  // "Unrecognized option to $bucket: foo.". Neither is used when unknown_code is 40415.
  std::string_view unknown_prefix;
  std::string_view unknown_suffix;
  // Single required field, empty when the stage has a combined requirement.
  std::string_view required;
};

// A stage without a row here gets no field check. The rows whose required name is empty
// ($unionWith, $sample, $bucket, $bucketAuto, $graphLookup) have their rule in
// combined_requirement instead, so a new row needs one or the other if it has mandatory fields.
const StageFields kStageFields[] = {
    {"$out", {"coll", "db", "timeseries"}, 40415, "", "", "coll"},
    {"$merge", {"into", "on", "let", "whenMatched", "whenNotMatched"}, 40415, "", "", "into"},
    {"$unionWith", {"coll", "pipeline"}, 40415, "", "", ""},
    {"$fill", {"output", "partitionBy", "partitionByFields", "sortBy"}, 40415, "", "", "output"},
    {"$densify", {"field", "range", "partitionByFields"}, 40415, "", "", "field"},
    {"$lookup",
     {"from", "localField", "foreignField", "as", "let", "pipeline"},
     40415,
     "",
     "",
     "as"},
    {"$replaceRoot", {"newRoot"}, 40415, "", "", "newRoot"},
    {"$sample", {"size"}, 28748, "unrecognized option to $sample: ", "", ""},
    {"$bucket",
     {"groupBy", "boundaries", "default", "output"},
     40197,
     "Unrecognized option to $bucket: ",
     ".",
     ""},
    {"$bucketAuto",
     {"groupBy", "buckets", "output", "granularity"},
     40245,
     "Unrecognized option to $bucketAuto: ",
     "",
     ""},
    {"$graphLookup",
     {"from", "startWith", "connectFromField", "connectToField", "as", "maxDepth", "depthField",
      "restrictSearchWithMatch"},
     40104,
     "Unknown argument to $graphLookup: ",
     "",
     ""},
};

// Exact, case-sensitive comparison, so "Coll" is unknown where "coll" is allowed.
bool allowed(const StageFields& s, std::string_view name) {
  for (auto a : s.allowed) {
    if (a == name) return true;
  }
  return false;
}

// Holds the requirements that the one required name of a table row can't express, or that answer
// with a code other than 40414. It looks only at whether fields are present, not at their values.
std::optional<StageProblem> combined_requirement(std::string_view stage, const BsonDocument& spec) {
  if (stage == "$unionWith" && !spec.contains("coll")) {
    return problem(9,
                   "$unionWith stage without explicit collection must have a pipeline with "
                   "$documents as first stage");
  }
  if (stage == "$sample" && !spec.contains("size")) {
    return problem(28749, "$sample stage must specify a size");
  }
  // One missing field is enough, and the text names both whichever is absent.
  if (stage == "$bucket" && (!spec.contains("groupBy") || !spec.contains("boundaries"))) {
    return problem(40198, "$bucket requires 'groupBy' and 'boundaries' to be specified.");
  }
  if (stage == "$bucketAuto" && (!spec.contains("groupBy") || !spec.contains("buckets"))) {
    return problem(40246, "$bucketAuto requires 'groupBy' and 'buckets' to be specified");
  }
  if (stage == "$graphLookup") {
    // All five share one message, so the order of this list doesn't show. Through check_stage a
    // missing 'from' has already been answered with code 9, so that entry matters only for direct
    // calls of stage_field_problem.
    for (auto f : {"from", "as", "startWith", "connectFromField", "connectToField"}) {
      if (!spec.contains(f)) {
        return problem(40105,
                       "$graphLookup requires 'from', 'as', 'startWith', 'connectFromField', and "
                       "'connectToField' to be specified.");
      }
    }
  }
  return std::nullopt;
}

// $skip and $limit: a non-negative integral number ($limit also non-zero).
std::optional<StageProblem> skip_limit_problem(std::string_view name, const BsonValue& spec) {
  // Any name other than $skip is taken as $limit, so callers must pass one of these two.
  int32_t code = name == "$skip" ? 5107200 : 5107201;
  std::string shown = render_stage_value(spec);
  auto invalid = [&](std::string_view what) {
    return problem(code, fmt::format("invalid argument to {} stage: {}", name, what));
  };
  // Each numeric type is brought to a double so that one set of tests serves them all. A large
  // int64 may round here, but its sign, its being zero or not and its being whole survive, and
  // nothing else is tested.
  double x;
  if (spec.is_double()) {
    x = spec.as_double();
  } else if (spec.is_int32()) {
    x = spec.as_int32();
  } else if (spec.is_int64()) {
    x = static_cast<double>(spec.as_int64());
  } else if (spec.is_decimal()) {
    // A decimal is converted through its text. Text that strtod can't consume to the end becomes
    // NaN and is reported as such below.
    std::string text = spec.as_decimal().to_string();
    char* end = nullptr;
    x = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0') x = std::nan("");
  } else {
    return invalid(fmt::format("Expected a number in: {}: {}", name, shown));
  }
  // Must come before the integer test: NaN minus its truncation is NaN, which differs from 0, so
  // that test would catch it with another message.
  if (std::isnan(x))
    return invalid(fmt::format("Expected an integer, but found NaN in: {}: nan", name));
  // The fraction is tested before the sign, so -2.5 (remainder -0.5) is reported as a non-integer
  // and not as negative.
  if (x - std::trunc(x) != 0 || std::isinf(x)) {
    std::string_view reason =
        spec.is_decimal() ? "Cannot represent as a 64-bit integer" : "Expected an integer";
    return invalid(fmt::format("{}: {}: {}", reason, name, shown));
  }
  // Zero passes for $skip but not for $limit, which reports it under its own code and without the
  // "invalid argument" wrapper. Negative zero compares equal to 0 and ends here too.
  if (name == "$limit" && x == 0) return problem(15958, "the limit must be positive");
  if (x < 0) return invalid(fmt::format("Expected a non-negative number in: {}: {}", name, shown));
  return std::nullopt;
}

// The spec must already be known to be a document, as as_document is called without a test. The
// callers in check_stage check is_doc first.
std::optional<StageProblem> field_check(std::string_view stage, const BsonValue& spec) {
  return stage_field_problem(stage, spec.as_document());
}

// Picks the stage by name and returns its first problem. A branch that finds nothing falls through
// to the nullopt at the end, as does a stage name that no branch knows. The BSON type is tested
// before the content, since the accessors below rely on it.
std::optional<StageProblem> check_stage(std::string_view name, const BsonValue& spec) {
  const bool is_doc = spec.is_document();
  const std::string type(type_name(spec));
  if (name == "$match") {
    if (!is_doc) return problem(15959, "the match filter must be an expression in an object");
  } else if (name == "$project") {
    if (!is_doc) return problem(15969, "$project specification must be an object");
    if (spec.as_document().empty()) {
      return problem(51272, "projection specification must have at least one field");
    }
  } else if (name == "$set" || name == "$addFields") {
    // The two names share a code, and the message repeats the one the client used. An empty object
    // is accepted here, unlike in $project.
    if (!is_doc) {
      return problem(40272,
                     fmt::format("{} specification stage must be an object, got {}", name, type));
    }
  } else if (name == "$sort") {
    if (!is_doc) return problem(15973, "the $sort key specification must be an object");
    if (spec.as_document().empty())
      return problem(15976, "$sort stage must have at least one sort key");
  } else if (name == "$group") {
    if (!is_doc) return problem(15947, "a group's fields must be specified in an object");
    // The accumulators are checked before the presence of _id, so {total: 5} reports 40234 for
    // total and not 15955. The value of _id itself may have any type.
    for (const auto& [field, value] : spec.as_document()) {
      if (field != "_id" && !value.is_document()) {
        return problem(40234, fmt::format("The field '{}' must be an accumulator object", field));
      }
    }
    if (!spec.as_document().contains("_id")) {
      return problem(15955, "a group specification must include an _id");
    }
  } else if (name == "$count") {
    // The same text goes out under two codes: 40156 for a value that isn't a string, 40157 for an
    // empty string.
    if (!spec.is_string()) return problem(40156, "the count field must be a non-empty string");
    if (spec.as_string().empty())
      return problem(40157, "the count field must be a non-empty string");
  } else if (name == "$skip" || name == "$limit") {
    return skip_limit_problem(name, spec);
  } else if (name == "$unset") {
    if (spec.is_string()) {
      if (spec.as_string().empty()) {
        return problem(40352, "FieldPath cannot be constructed with empty string");
      }
    } else if (spec.is_array()) {
      if (spec.as_array().empty()) {
        return problem(31119,
                       "$unset specification must be a string or an array with at least one field");
      }
      // One non-string element refuses the whole array, so ["a", 3] gives 31120.
      for (const auto& e : spec.as_array()) {
        if (!e.is_string()) {
          return problem(31120,
                         "$unset specification must be a string or an array containing only "
                         "string values");
        }
      }
    } else {
      return problem(31002, "$unset specification must be a string or an array");
    }
  } else if (name == "$facet") {
    if (!is_doc) {
      return problem(40169,
                     "the $facet specification must be a non-empty object, but found: $facet: " +
                         render_stage_value(spec));
    }
  } else if (name == "$unwind") {
    if (spec.is_string()) {
      if (spec.as_string().empty()) return problem(28812, "no path specified to $unwind stage");
    } else if (is_doc) {
      // Unknown options win over a missing path: {foo: 1} gives 28811, while {} gives 28812, the
      // same code as an empty path string.
      for (const auto& [field, value] : spec.as_document()) {
        if (field != "path" && field != "includeArrayIndex" &&
            field != "preserveNullAndEmptyArrays") {
          return problem(28811, "unrecognized option to $unwind stage: " + field);
        }
      }
      if (!spec.as_document().contains("path")) {
        return problem(28812, "no path specified to $unwind stage");
      }
    } else {
      return problem(
          15981,
          "expected either a string or an object as specification for $unwind stage, got " + type);
    }
  } else if (name == "$sortByCount") {
    constexpr std::string_view kMessage =
        "the sortByCount field must be defined as a $-prefixed path or an expression inside an "
        "object";
    if (spec.is_string()) {
      if (!spec.as_string().starts_with("$")) return problem(40148, std::string(kMessage));
    } else if (is_doc) {
      const auto& d = spec.as_document();
      // Only the first key is examined, and the empty test must stand before at(0), which needs an
      // element. {$add: [1, 2]} passes, {a: 1} gives 40147.
      if (d.empty() || !d.at(0).first.starts_with("$"))
        return problem(40147, std::string(kMessage));
    } else {
      return problem(40149, "the sortByCount field must be specified as a string or as an object");
    }
  } else if (name == "$geoNear") {
    // An array is answered like an object that lacks 'near'. Any other non-object, such as a
    // number or null, gets 10065 from the next test.
    if ((is_doc && !spec.as_document().contains("near")) || spec.is_array()) {
      return problem(5860400, "$geoNear requires a 'near' argument");
    }
    if (!is_doc) return problem(10065, "invalid parameter: expected an object ($geoNear)");
  } else if (name == "$setWindowFields") {
    if (!is_doc) {
      return problem(9,
                     "the $setWindowFields stage specification must be an object, found " + type);
    }
  } else if (name == "$out") {
    // The object form goes on to the field table, while a string is accepted as it stands. $merge
    // and $unionWith below follow the same pattern.
    if (is_doc) return field_check(name, spec);
    if (!spec.is_string()) {
      return problem(16990, "$out only supports a string or object argument, but found " + type);
    }
  } else if (name == "$merge") {
    if (is_doc) return field_check(name, spec);
    if (!spec.is_string()) {
      return problem(14, "$merge requires a string or object argument, but found " + type);
    }
  } else if (name == "$unionWith") {
    if (is_doc) return field_check(name, spec);
    if (!spec.is_string()) {
      return problem(
          9, "the $unionWith stage specification must be an object or string, but found " + type);
    }
  } else if (name == "$fill" || name == "$densify") {
    if (is_doc) return field_check(name, spec);
    return problem(
        9, fmt::format("The {} stage specification must be an object, found {}", name, type));
  } else if (name == "$bucket") {
    if (is_doc) return field_check(name, spec);
    return problem(40201,
                   "Argument to $bucket stage must be an object, but found type: " + type + ".");
  } else if (name == "$bucketAuto") {
    if (is_doc) return field_check(name, spec);
    return problem(40240, "The argument to $bucketAuto must be an object, but found type: " + type);
  } else if (name == "$replaceRoot") {
    if (is_doc) return field_check(name, spec);
    return problem(40229,
                   "expected an object as specification for $replaceRoot stage, got " + type);
  } else if (name == "$sample") {
    if (is_doc) return field_check(name, spec);
    return problem(28745, "the $sample stage specification must be an object");
  } else if (name == "$lookup") {
    if (!is_doc)
      return problem(9, "the $lookup stage specification must be an object, but found " + type);
    const auto& d = spec.as_document();
    // This test comes before the field table, so {as: "x"} and {foo: 1} both give code 9. {from:
    // "c"} gets through to the table and is then refused with 40414 for its missing 'as'.
    if (d.contains("from") || d.contains("pipeline")) return field_check(name, spec);
    return problem(9, "must specify 'pipeline' when 'from' is empty");
  } else if (name == "$graphLookup") {
    if (!is_doc) {
      return problem(9,
                     "the $graphLookup stage specification must be an object, but found " + type);
    }
    // A missing 'from' outranks unknown arguments: {foo: 1} gives code 9 here, and 40104 is
    // reached only once 'from' is present.
    if (spec.as_document().contains("from")) return field_check(name, spec);
    return problem(9, "missing 'from' option to $graphLookup stage specification: " +
                          render_stage_value(spec));
  }
  return std::nullopt;
}

}  // namespace

// Checks the field names of an object spec in a fixed order: unknown names first, then the
// combined requirement, then the single required field. The first failure is returned, so {foo: 1}
// for $out reports foo and not the missing coll.
std::optional<StageProblem> stage_field_problem(std::string_view stage, const BsonDocument& spec) {
  const StageFields* fields = nullptr;
  for (const auto& s : kStageFields) {
    // The pointer refers to a table row, which outlives the call. Stage names are unique in the
    // table, so going on after a match changes nothing.
    if (s.stage == stage) fields = &s;
  }
  if (!fields) return std::nullopt;
  // With several unknown names, the first in document order is the one reported.
  for (const auto& [name, value] : spec) {
    if (allowed(*fields, name)) continue;
    // Code 40415 selects the common text, as in "BSON field '$out.foo' is an unknown field.", and
    // the row's prefix and suffix are ignored.
    if (fields->unknown_code == 40415) {
      return problem(40415, fmt::format("BSON field '{}.{}' is an unknown field.", stage, name));
    }
    return problem(fields->unknown_code,
                   fmt::format("{}{}{}", fields->unknown_prefix, name, fields->unknown_suffix));
  }
  // A stage with a combined requirement has an empty required name in the table, so at most one of
  // these two checks can apply to a stage.
  if (auto p = combined_requirement(stage, spec)) return p;
  if (!fields->required.empty() && !spec.contains(fields->required)) {
    return problem(40414, fmt::format("BSON field '{}.{}' is missing but a required field", stage,
                                      fields->required));
  }
  return std::nullopt;
}

// Walks the stages in order and stops at the first problem. Only the top level is walked:
// pipelines nested inside a stage, such as those of $lookup or $facet, aren't entered.
std::optional<StageProblem> stage_spec_error(std::span<const BsonValue> pipeline) {
  for (const auto& element : pipeline) {
    // Elements that aren't documents or are empty are passed over without a problem. The skip also
    // ensures that at(0) below has an element.
    if (!element.is_document() || element.as_document().empty()) continue;
    // The first key names the stage and its value is the spec. Later keys aren't looked at.
    const auto& [name, spec] = element.as_document().at(0);
    if (auto p = check_stage(name, spec)) return p;
  }
  return std::nullopt;
}

}  // namespace morvalen_commands::argtypes
