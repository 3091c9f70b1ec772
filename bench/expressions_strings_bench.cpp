// String, regex and conversion operators per document, each beside the
// same work written by hand over the decoded document (the floor). The
// regex peers match an already compiled pattern, so their ratio shows what
// compiling on every evaluation costs. Prints the ratios.
#include <benchmark/benchmark.h>

#include <charconv>
#include <string>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/expressions.h"
#include "morvalen_core/regexutil.h"
#include "ratio_reporter.h"

using namespace morvalen_core;

namespace {

// Every benchmark here goes through per_doc, which builds the documents and then calls one
// function on each of them per timed iteration. The operator side passes through eval_each, which
// gives expressions::eval an expression built beforehand; the hand-written side passes a lambda
// that reads the fields itself. main pairs the two sides by their registered names, so renaming a
// benchmark means changing its string there too.
constexpr size_t kDocs = 1024;

std::vector<BsonDocument> make_docs() {
  std::vector<BsonDocument> docs;
  docs.reserve(kDocs);
  for (size_t i = 0; i < kDocs; ++i) {
    // The 0.001 keeps "x" from landing on a whole number: i = 100 gives about 137.001, not 137.
    docs.push_back(BsonDocument{{"_id", static_cast<int32_t>(i)},
                                {"first", "customer-" + std::to_string(i)},
                                {"last", "Ölmez"},
                                {"s", "order " + std::to_string(i * 7919) + " shipped to Zürich"},
                                {"x", static_cast<double>(i) * 1.37 + 0.001}});
  }
  return docs;
}

template <typename Fn>
void per_doc(benchmark::State& state, Fn fn) {
  // Built before the timed loop, so making the documents costs the measurement nothing.
  const auto docs = make_docs();
  for (auto _ : state) {
    for (const auto& doc : docs) fn(doc);
  }
  // One iteration covers all 1024 documents, so the item rate is per document while the iteration
  // time is not.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}

void eval_each(benchmark::State& state, const BsonValue& expr) {
  const BsonDocument vars;
  per_doc(state, [&](const BsonDocument& doc) {
    // vars stays empty because the expressions used here name only document fields, such as
    // "$first".
    auto r = expressions::eval(expr, expressions::EvalContext{doc, vars});
    benchmark::DoNotOptimize(r);
  });
}

void BM_Concat(benchmark::State& state) {
  eval_each(state, BsonDocument{{"$concat", BsonArray{"$first", " ", "$last"}}});
}
BENCHMARK(BM_Concat);

void BM_HandConcat(benchmark::State& state) {
  per_doc(state, [](const BsonDocument& doc) {
    // get's result is dereferenced untested, which relies on make_docs putting the field in every
    // document.
    std::string out = doc.get("first")->as_string();
    out += ' ';
    out += doc.get("last")->as_string();
    BsonValue r(std::move(out));
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_HandConcat);

void BM_ToUpper(benchmark::State& state) { eval_each(state, BsonDocument{{"$toUpper", "$s"}}); }
BENCHMARK(BM_ToUpper);

void BM_HandToUpper(benchmark::State& state) {
  per_doc(state, [](const BsonDocument& doc) {
    std::string out = doc.get("s")->as_string();
    for (char& c : out) {
      // Only ASCII letters change: 's' (115) becomes 115 - 97 + 65 = 83, 'S'. The UTF-8 bytes of
      // "ü" fall outside the range and pass through.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    BsonValue r(std::move(out));
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_HandToUpper);

BsonValue regex_match(std::string_view pattern) {
  return BsonDocument{{"$regexMatch", BsonDocument{{"input", "$s"}, {"regex", pattern}}}};
}

// In the text "Z" is followed by "ü", so a match depends on \w covering letters beyond ASCII.
constexpr std::string_view kLinearPattern = "shipped to (Z|G)\\w+";
// A back-reference needs the backtracking engine.
constexpr std::string_view kBacktrackingPattern = "(\\d)\\1";

void BM_RegexMatchLinear(benchmark::State& state) { eval_each(state, regex_match(kLinearPattern)); }
BENCHMARK(BM_RegexMatchLinear);

// Two equal digits in a row decide the match: i = 8 gives order 63352 and matches at "33", while i
// = 2 gives 15838 and the search runs to the end of the text.
void BM_RegexMatchBacktracking(benchmark::State& state) {
  eval_each(state, regex_match(kBacktrackingPattern));
}
BENCHMARK(BM_RegexMatchBacktracking);

void hand_regex(benchmark::State& state, std::string_view pattern) {
  // Compiled once, outside the timing. The lambda below captures it by reference, which holds
  // because per_doc returns before it is destroyed.
  const auto re = regexutil::compile(BsonValue(pattern));
  per_doc(state, [&](const BsonDocument& doc) {
    auto r = re->is_match(doc.get("s")->as_string());
    benchmark::DoNotOptimize(r);
  });
}

void BM_HandRegexLinear(benchmark::State& state) { hand_regex(state, kLinearPattern); }
BENCHMARK(BM_HandRegexLinear);

void BM_HandRegexBacktracking(benchmark::State& state) { hand_regex(state, kBacktrackingPattern); }
BENCHMARK(BM_HandRegexBacktracking);

void BM_ToStringDouble(benchmark::State& state) {
  eval_each(state, BsonDocument{{"$toString", "$x"}});
}
BENCHMARK(BM_ToStringDouble);

void BM_HandToStringDouble(benchmark::State& state) {
  per_doc(state, [](const BsonDocument& doc) {
    // The shortest text of a double takes at most 24 characters, so 32 cannot run out. to_chars
    // writes no terminator, hence the string is built from the two pointers.
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, doc.get("x")->as_double());
    BsonValue r(std::string(buf, end));
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_HandToStringDouble);

}  // namespace

int main(int argc, char** argv) {
  return morvalen_bench::run_with_ratios(
      argc, argv, "Ratio of our time to the hand-written work (lower is better):",
      {{"$concat", "BM_Concat", "BM_HandConcat"},
       {"$toUpper", "BM_ToUpper", "BM_HandToUpper"},
       {"$regexMatch linear", "BM_RegexMatchLinear", "BM_HandRegexLinear"},
       {"$regexMatch backtracking", "BM_RegexMatchBacktracking", "BM_HandRegexBacktracking"},
       {"$toString of doubles", "BM_ToStringDouble", "BM_HandToStringDouble"}});
}
