// Argument checks that run before a handler reads or writes anything: the
// types of command fields, index specifications and write statements, the
// shape of pipeline stage specifications, and the expressions inside
// filters and pipelines. Each looks only at the command document and
// returns the first problem it finds with the protocol's exact code and
// text. Also the shell-like rendering of values that those texts quote.
//
// Thread safety: stateless functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_commands/command_error.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands::argtypes {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// Passes, or the error to answer with.
using Check = std::expected<void, CommandError>;

// ---------------------------------------------------------------------------
// Rendering.

// The type name that messages use for a value ("double", "object", ...).
std::string_view type_name(const BsonValue& value);
// A value in the shell-like notation that messages quote.
std::string render_stage_value(const BsonValue& value);
// A double as the maxTimeMS messages show it: shortest round-trip digits,
// plain between 1e-4 and 1e16, else in exponent form ("1e+16", "1e-5").
std::string render_double(double x);

// ---------------------------------------------------------------------------
// Field checks. `name` is looked up; `label` is the dotted path the message
// shows. An absent field passes all but the required-field checks.

Check require_array(const BsonDocument& doc, std::string_view name, std::string_view label);
Check require_object(const BsonDocument& doc, std::string_view name, std::string_view label);
Check require_string(const BsonDocument& doc, std::string_view name, std::string_view label);
Check require_bool_field(const BsonDocument& doc, std::string_view name, std::string_view label);
Check require_number(const BsonDocument& doc, std::string_view name, std::string_view label);
Check require_bool_or_number(const BsonDocument& doc, std::string_view name,
                             std::string_view label);
Check require_bool_or_bindata(const BsonDocument& doc, std::string_view name,
                              std::string_view label);
Check require_bool_value(const BsonDocument& doc, std::string_view name);
Check require_object_expected(const BsonDocument& doc, std::string_view name);
Check require_hint(const BsonDocument& doc, std::string_view name);
Check require_count_limit(const BsonDocument& doc, std::string_view name);
// The same checks on a field already looked up (`v` null when absent).
Check require_array(const BsonValue* v, std::string_view label);
Check require_object(const BsonValue* v, std::string_view label);
Check require_bool_field(const BsonValue* v, std::string_view label);
Check require_bool_or_number(const BsonValue* v, std::string_view label);
Check require_hint(const BsonValue* v);
Check require_required_array(const BsonDocument& doc, std::string_view name,
                             std::string_view label);
Check require_required_string(const BsonDocument& doc, std::string_view name,
                              std::string_view label);
Check require_cursor_object(const BsonDocument& doc);
Check require_cursor_object_nullable(const BsonDocument& doc);

// Index specifications (createIndexes, dropIndexes).
Check require_index_specs(const BsonDocument& command);
Check require_index_spec_bool(const BsonDocument& spec, std::string_view name);
Check require_index_spec_ttl(const BsonDocument& spec, std::string_view name);
Check require_index_name_or_key(const BsonDocument& command, std::string_view name,
                                std::string_view label);

// The shape of one element of update's `updates` or delete's `deletes`.
Check require_write_statement(const BsonDocument& statement, std::string_view command_name);

// The body's maxTimeMS: absent, null, or an integer from 0 to 2^31-1.
Check require_max_time_ms(const BsonDocument& body, std::string_view command_name);
// The same check of the body's maxTimeMS field, found; null when absent.
Check require_max_time_ms(const BsonValue* max_time_ms, std::string_view command_name);

// ---------------------------------------------------------------------------
// Pipeline stages and expressions.

// A problem found in a stage or an expression: a code and a message.
struct ExpressionProblem {
  int32_t code = 0;
  std::string message;
  friend bool operator==(const ExpressionProblem&, const ExpressionProblem&) = default;
};
using StageProblem = ExpressionProblem;

// An expression problem with the stage it was found in: the stage name for
// $set, $addFields and $project, empty for every other stage.
struct PipelineProblem {
  ExpressionProblem problem;
  std::string context;
  friend bool operator==(const PipelineProblem&, const PipelineProblem&) = default;
};

// The command error for a problem: its code, the code's name, the message.
CommandError problem_error(const ExpressionProblem& problem);
// As above, with the message wrapped in its stage context.
CommandError problem_error(const PipelineProblem& problem);

// The first malformed stage specification of a pipeline.
std::optional<StageProblem> stage_spec_error(std::span<const BsonValue> pipeline);
// The field-name check of one stage whose specification is a document.
std::optional<StageProblem> stage_field_problem(std::string_view stage, const BsonDocument& spec);

// User variable names defined at a point of an expression.
using BoundNames = std::vector<std::string>;

// Undefined $$ variables, fixed-arity operators given another count and
// named-argument operators given a non-document, in one value.
std::optional<ExpressionProblem> expression_problem(const BsonValue& value,
                                                    const BoundNames& names);
// The same walk over the $expr clauses of a filter (through $and, $or, $nor).
std::optional<ExpressionProblem> expression_problem_in_filter(const BsonDocument& filter,
                                                              const BoundNames& names);
// Every stage of a pipeline, with the operator shape checks.
std::optional<PipelineProblem> expression_problem_in_pipeline(std::span<const BsonValue> pipeline,
                                                              const BoundNames& names);
// "Invalid <context> :: caused by :: <message>", or the message alone when
// the context is empty.
std::string wrap_expression_problem(std::string_view message, std::string_view context);

// The first filtered positional component ("$[id]") of an update's paths
// that no array filter declares: BadValue naming the identifier and path.
Check array_filter_identifier_error(const BsonDocument& update,
                                    std::span<const BsonDocument> array_filters);

// Operators whose arguments have the wrong shape inside one stage's value;
// `stage` is the name of the stage the value belongs to.
std::optional<ExpressionProblem> expression_shape_problem_in(const BsonValue& value,
                                                             std::string_view stage);

}  // namespace morvalen_commands::argtypes
