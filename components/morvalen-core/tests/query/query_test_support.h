// One assertion path for filter cases: every case runs through `matches`
// on the decoded document and through `matches_raw` on its encoded bytes,
// and both must give the expected answer.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "morvalen_core/query.h"
#include "query_test_literal.h"

namespace morvalen_core::query::testing {

// Describes the outcome wanted from a filter and compares it with what the matcher returns.
// check_all() walks a table of cases, check_both() on a Case parses its two literals, and the
// other check_both() runs both entry points. The comparison goes through text: each side is
// rendered by its own describe() and same() compares the strings, so the two renderings must stay
// word for word alike.
struct Expect {
  enum Kind { kTrue, kFalse, kBare, kError };
  Kind kind;
  // The code and message count only for kError; describe() leaves them out for the other kinds.
  int32_t code = 0;
  const char* message = "";
};

inline constexpr Expect T{Expect::kTrue};
inline constexpr Expect F{Expect::kFalse};
inline constexpr Expect BARE{Expect::kBare};
constexpr Expect err(int32_t code, const char* message) { return {Expect::kError, code, message}; }

inline std::string describe(const MatchResult& r) {
  if (r) return *r ? "true" : "false";
  // Asked before the code and message are read, so that a bare error is told apart from one that
  // carries them.
  if (r.error().is_bare()) return "bare fall-back";
  return "error " + std::to_string(r.error().code()) + " \"" + std::string(r.error().message()) +
         "\"";
}

inline std::string describe(const Expect& e) {
  switch (e.kind) {
    case Expect::kTrue:
      return "true";
    case Expect::kFalse:
      return "false";
    case Expect::kBare:
      return "bare fall-back";
    case Expect::kError:
      // Leaves the switch for the return below, which builds the error text.
      break;
  }
  return "error " + std::to_string(e.code) + " \"" + e.message + "\"";
}

// For errors this demands the exact code and the exact message, not merely that an error occurred.
inline bool same(const MatchResult& r, const Expect& e) { return describe(r) == describe(e); }

struct Case {
  const char* filter;
  const char* doc;
  Expect want;
};

// Checks one filter on one document through both entry points.
inline void check_both(const BsonDocument& filter, const BsonDocument& document, const Expect& want,
                       const collation::Collation* coll = nullptr, const BsonDocument& vars = {}) {
  const MatchResult decoded = matches(document, filter, vars, coll);
  EXPECT_TRUE(same(decoded, want))
      << "matches gave " << describe(decoded) << ", want " << describe(want);
  // The same document is encoded here, so a difference between the two results comes from the
  // entry points and not from the input.
  const std::string bytes = encode_document(document);
  const MatchResult raw = matches_raw(bytes, filter, vars, coll);
  EXPECT_TRUE(same(raw, want)) << "matches_raw gave " << describe(raw) << ", want "
                               << describe(want);
}

inline void check_both(const Case& c, const collation::Collation* coll = nullptr,
                       const BsonDocument& vars = {}) {
  // The expectations sit in a shared function and would report the same source line for each case;
  // the trace adds the filter and document that failed.
  SCOPED_TRACE(std::string("filter ") + c.filter + " on " + c.doc);
  check_both(testlit::doc(c.filter), testlit::doc(c.doc), c.want, coll, vars);
}

template <size_t N>
void check_all(const Case (&cases)[N], const collation::Collation* coll = nullptr) {
  for (const Case& c : cases) check_both(c, coll);
}

}  // namespace morvalen_core::query::testing
