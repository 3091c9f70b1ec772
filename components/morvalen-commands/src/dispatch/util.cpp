/*
 * Helpers that command handlers share between the wire format and the storage layer. One group
 * turns storage errors into command errors or per-write error entries, choosing the code from the
 * error's kind. Another reads loosely typed arguments: booleans, integers, collection names,
 * hints, collations and let variables. The last moves batches between raw bytes and decoded
 * documents, stopping at the first document that fails. Nothing here keeps state between calls,
 * and failures are returned as values for the caller to pass on.
 */
#include "morvalen_commands/util.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "morvalen_core/aggregate.h"
#include "morvalen_core/expressions.h"

namespace morvalen_commands::util {

namespace {

using storage::DuplicateKey;
using storage::Internal;
using storage::StorageError;
using storage::WriteConflict;
using storage::WriteError;

// Used for the command-level error only; a per-write entry for the same conflict carries the short
// text "WriteConflict" instead.
constexpr std::string_view kWriteConflictMessage =
    "WriteConflict error: this operation conflicted with another operation. Please retry your "
    "operation or multi-document transaction.";

// Only errors marked exec get the prefix. With during "update" and errmsg "x" the result is "Plan
// executor error during update :: caused by :: x"; without exec it is just "x".
std::string write_error_message(const WriteError& e, std::string_view during) {
  if (!e.exec) return e.errmsg;
  return fmt::format("Plan executor error during {} :: caused by :: {}", during, e.errmsg);
}

// Converts by truncating toward zero, so 2.9 gives 2 and -2.9 gives -2. NaN and the two limits
// must be dealt with before the cast, because casting a double that int64_t cannot hold is
// undefined behaviour.
int64_t saturate(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Accepts an optional sign followed by decimal digits and nothing else. Empty text, a lone sign, a
// point, an exponent or a value outside 64 bits gives nullopt, which as_i64 takes as the cue to
// try a floating-point reading.
std::optional<int64_t> parse_integer_text(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t acc = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Checks that acc * 10 - digit still fits before computing it, since signed overflow is
    // undefined. Division truncates toward zero, which makes the bound exact: with acc at
    // -922337203685477580 a digit 8 passes and lands on INT64_MIN, while a digit 9 is refused.
    if (acc < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
    acc = acc * 10 - digit;
  }
  if (!negative) {
    // Unsigned text "9223372036854775808" accumulates to INT64_MIN, which has no positive
    // counterpart, so it is refused before the negation could overflow.
    if (acc == std::numeric_limits<int64_t>::min()) return std::nullopt;
    return -acc;
  }
  return acc;
}

// The short single-line form in which messages quote a client's value.
std::string render_compact(const BsonValue& v) {
  return morvalen_core::aggregate::render_value_compact(v);
}

// The size check is what rejects a hint with extra fields, because the loop walks only the fields
// of the index key. Values must be equal too, so {a: 1} does not match an index on {a: -1}.
bool hint_matches_key(const BsonDocument& hint, const BsonDocument& key) {
  if (hint.size() != key.size()) return false;
  for (const auto& [name, value] : key) {
    const BsonValue* h = hint.get(name);
    if (!h || !(*h == value)) return false;
  }
  return true;
}

}  // namespace

// A code without a known name gets its number in the name: 12345 would become "Location12345".
std::string error_code_name(int32_t code) {
  if (auto name = CommandError::name_of(code)) return std::string(*name);
  return fmt::format("Location{}", code);
}

// Tests the kinds one by one; the final return covers WriteConflict, the one kind left. The during
// text reaches the message only for a WriteError marked exec.
CommandError command_error_during(const StorageError& err, std::string_view during) {
  if (auto* e = err.get_if<DuplicateKey>()) return CommandError(11000, "DuplicateKey", e->errmsg);
  if (auto* e = err.get_if<WriteError>()) {
    auto name = CommandError::name_of(e->code);
    return CommandError(e->code, std::string(name.value_or("Location")),
                        write_error_message(*e, during));
  }
  if (auto* e = err.get_if<Internal>()) return CommandError::internal(e->message);
  return CommandError(112, "WriteConflict", std::string(kWriteConflictMessage));
}

// Builds the entry for one failed write of a batch, where index is the write's position as given
// by the caller. The code follows from the error kind, in the same way as in command_error_during,
// but an internal error is written here as code 1 directly.
BsonDocument write_error(int32_t index, const StorageError& err, std::string_view during) {
  BsonDocument entry;
  entry.append("index", index);
  if (auto* e = err.get_if<DuplicateKey>()) {
    entry.append("code", int32_t{11000});
    entry.append("errmsg", e->errmsg);
    // The key documents are optional in the storage error, and a missing one leaves its field out
    // rather than writing a null.
    if (e->key_pattern) entry.append("keyPattern", *e->key_pattern);
    if (e->key_value) entry.append("keyValue", *e->key_value);
  } else if (auto* e = err.get_if<WriteError>()) {
    entry.append("code", e->code);
    entry.append("errmsg", write_error_message(*e, during));
  } else if (auto* e = err.get_if<Internal>()) {
    entry.append("code", int32_t{1});
    entry.append("errmsg", e->message);
  } else {
    entry.append("code", int32_t{112});
    entry.append("errmsg", "WriteConflict");
  }
  return entry;
}

// A bare fallback has no code or message of its own to pass on, so the caller's text is reported
// as a bad value. Otherwise the fallback's code and message are kept and the name is derived from
// the code.
CommandError command_error_from_fallback(const morvalen_core::fallback::Fallback& fallback,
                                         std::string_view bare_message) {
  if (fallback.is_bare()) return CommandError::bad_value(std::string(bare_message));
  return CommandError(fallback.code(), error_code_name(fallback.code()),
                      std::string(fallback.message()));
}

// Only a real boolean counts. A missing value, a null or a number such as 1 yields the fallback.
bool bool_value(const BsonValue* v, bool fallback) {
  return v && v->is_bool() ? v->as_bool() : fallback;
}

bool bool_field(const BsonDocument& doc, std::string_view name, bool fallback) {
  return bool_value(doc.get(name), fallback);
}

// Accepts the four numeric types and gives nullopt for anything else. Doubles truncate and
// saturate, so a fractional argument is not an error here.
std::optional<int64_t> as_i64(const BsonValue& value) {
  if (value.is_double()) return saturate(value.as_double());
  if (value.is_int32()) return value.as_int32();
  if (value.is_int64()) return value.as_int64();
  if (value.is_decimal()) {
    std::string text = value.as_decimal().to_string();
    // Integer text is tried first because a double keeps only 53 bits of precision and would round
    // large values. "2.7" fails that parse, is read as a double and gives 2; "9223372036854775808"
    // also fails it and saturates to INT64_MAX.
    if (auto i = parse_integer_text(text)) return i;
    const char* begin = text.c_str();
    char* end = nullptr;
    double d = std::strtod(begin, &end);
    // The whole text must have been consumed; a number followed by other characters is not
    // accepted.
    if (end == begin || *end != '\0') return std::nullopt;
    return saturate(d);
  }
  return std::nullopt;
}

// The collection name sits in the field named after the command itself, so one name serves as both
// the lookup key and the subject of the error message.
std::expected<std::string, CommandError> coll_arg(const BsonDocument& body, std::string_view name) {
  return coll_arg(body.get(name), name);
}

std::expected<std::string, CommandError> coll_arg(const BsonValue* v, std::string_view name) {
  if (!v || !v->is_string()) {
    return std::unexpected(
        CommandError::bad_value(fmt::format("{} command requires a string collection name", name)));
  }
  return v->as_string();
}

// Returns a copy, and an empty document for both a missing field and one of another type; a caller
// that must tell these apart cannot use this helper.
BsonDocument doc_field(const BsonDocument& doc, std::string_view name) {
  const BsonValue* v = doc.get(name);
  return v && v->is_document() ? v->as_document() : BsonDocument();
}

// Succeeds for an absent or null hint. "_id_" and a single-field document on $natural or _id are
// accepted without asking the storage, whatever the field's value. Other strings are compared with
// index names, other documents with index keys.
std::expected<void, CommandError> validate_write_hint(storage::Storage& storage,
                                                      std::string_view db, std::string_view coll,
                                                      const BsonValue* hint) {
  if (!hint || hint->is_null()) return {};
  auto fail = [&](std::string rendered) -> std::expected<void, CommandError> {
    return std::unexpected(CommandError::bad_value(
        fmt::format("hint {} does not correspond to an existing index", rendered)));
  };
  if (hint->is_string() && hint->as_string() == "_id_") return {};
  if (hint->is_document()) {
    const BsonDocument& h = hint->as_document();
    if (h.size() == 1 && (h.at(0).first == "$natural" || h.at(0).first == "_id")) return {};
  }
  // A hint of any other type cannot name an index, so it fails before the index list is fetched.
  if (!hint->is_string() && !hint->is_document()) return fail(render_compact(*hint));
  auto listed = storage.list_indexes(db, coll);
  // A failed listing counts as having no indexes, so the caller sees the hint refused rather than
  // the storage error.
  std::vector<BsonDocument> indexes = listed ? std::move(*listed) : std::vector<BsonDocument>{};
  for (const auto& index : indexes) {
    if (hint->is_string()) {
      const BsonValue* name = index.get("name");
      if (name && name->is_string() && name->as_string() == hint->as_string()) return {};
    } else {
      const BsonValue* key = index.get("key");
      if (key && key->is_document() && hint_matches_key(hint->as_document(), key->as_document())) {
        return {};
      }
    }
  }
  if (hint->is_string()) return fail("\"" + hint->as_string() + "\"");
  return fail(render_compact(*hint));
}

CommandError minimal_decode_err(const morvalen_core::BsonError& err) {
  return CommandError::internal("failed to decode document: " + err.message);
}

// One undecodable document fails the whole batch, and the documents decoded before it are
// discarded. On success the output has the order of the input.
std::expected<std::vector<BsonDocument>, CommandError> decode_docs(
    std::vector<storage::RawDoc> raw, size_t room) {
  std::vector<BsonDocument> out;
  out.reserve(raw.size());
  for (const auto& bytes : raw) {
    auto doc = morvalen_core::decode_document(bytes, room);
    if (!doc) return std::unexpected(minimal_decode_err(doc.error()));
    out.push_back(std::move(*doc));
  }
  return out;
}

// Decodes only the top-level elements whose names are in the set, keeping them in the order of the
// source bytes. Unwanted elements are skipped before their values are converted, which is the
// saving over a full decode.
std::expected<BsonDocument, CommandError> decode_doc_minimal(
    std::string_view bytes, const std::set<std::string, std::less<>>& names) {
  auto view = morvalen_core::RawDocument::from(bytes);
  if (!view) return std::unexpected(minimal_decode_err(view.error()));
  // A handful of names are matched by a scan, lengths first: cheaper per
  // element than a search of the set, and every element is looked up.
  constexpr size_t kScannedNames = 8;
  // Holds views into the strings of names, which stay valid because the set outlives this call.
  // The copy fits since it is made only for at most eight names.
  std::array<std::string_view, kScannedNames> few;
  const bool scan = names.size() <= kScannedNames;
  if (scan) std::copy(names.begin(), names.end(), few.begin());
  const auto wanted = [&](std::string_view name) {
    if (!scan) return names.contains(name);
    // Stops at names.size() rather than at the array's end: unused slots are empty views and would
    // match an element with an empty name.
    for (size_t i = 0; i < names.size(); ++i) {
      if (few[i].size() == name.size() && few[i] == name) return true;
    }
    return false;
  };
  BsonDocument doc;
  doc.reserve(names.size());
  auto it = view->iter();
  morvalen_core::RawElement element;
  while (it.next(element)) {
    if (!wanted(element.name)) continue;
    auto value = element.to_value();
    if (!value) return std::unexpected(minimal_decode_err(value.error()));
    doc.append(std::string(element.name), std::move(*value));
  }
  // next returns false both at the end and on a malformed element, so the error must be checked
  // before the document counts as complete.
  if (it.error()) return std::unexpected(minimal_decode_err(*it.error()));
  return doc;
}

std::expected<std::vector<BsonDocument>, CommandError> decode_docs_minimal(
    std::vector<storage::RawDoc> raw, const std::set<std::string, std::less<>>& names) {
  std::vector<BsonDocument> out;
  out.reserve(raw.size());
  for (const auto& bytes : raw) {
    auto doc = decode_doc_minimal(bytes, names);
    if (!doc) return std::unexpected(std::move(doc.error()));
    out.push_back(std::move(*doc));
  }
  return out;
}

std::expected<std::vector<BsonValue>, CommandError> docs_to_bson(std::vector<storage::RawDoc> raw) {
  auto docs = decode_docs(std::move(raw));
  if (!docs) return std::unexpected(std::move(docs.error()));
  std::vector<BsonValue> out;
  out.reserve(docs->size());
  for (auto& d : *docs) out.emplace_back(std::move(d));
  return out;
}

std::vector<storage::RawDoc> encode_docs(std::vector<BsonDocument> docs) {
  std::vector<storage::RawDoc> out;
  out.reserve(docs.size());
  for (const auto& d : docs) out.push_back(morvalen_core::encode_document(d));
  return out;
}

std::optional<morvalen_core::collation::Collation> collation_of(const BsonDocument& body) {
  return collation_of(body.get("collation"));
}

// A value that is not a document is treated as no collation rather than as an error.
std::optional<morvalen_core::collation::Collation> collation_of(const BsonValue* v) {
  if (!v || !v->is_document()) return std::nullopt;
  return morvalen_core::collation::parse(v->as_document());
}

BsonDocument resolve_let_vars(const BsonValue* let,
                              std::optional<morvalen_core::BsonTimestamp> cluster_time) {
  using namespace std::chrono;
  // Milliseconds since the epoch fit in 64 bits for any clock reading, so
  // the saturation the contract asks for cannot trigger here.
  const int64_t now_ms =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Built in place: a field list would copy the name and value once more.
  BsonDocument vars;
  vars.emplace_back("NOW", morvalen_core::BsonDateTime{now_ms});
  if (cluster_time) vars.emplace_back("CLUSTER_TIME", *cluster_time);
  if (!let || !let->is_document()) return vars;
  // Let expressions are evaluated against an empty document, so they can draw on variables but
  // find no fields.
  const BsonDocument empty;
  for (const auto& [name, expr] : let->as_document()) {
    // The variables built so far are visible to each expression, so order matters: {a: 2, b:
    // {$add: ["$$a", 1]}} gives a = 2, then b = 3. An expression that fails to evaluate is stored
    // unevaluated instead of failing the command.
    auto value = morvalen_core::expressions::eval(expr, {empty, vars});
    vars.set(name, value ? std::move(*value) : expr);
  }
  return vars;
}

}  // namespace morvalen_commands::util
