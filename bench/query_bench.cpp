// Filter matching on raw bytes (matches_raw) over a 1 KB document: an
// equality, a range and an $in of 100 values. Two peers run the same work:
// the floor, a hand-written scan that finds the field in the raw bytes and
// compares it directly (what an ideal compiled filter would cost), and the
// decoded path (decode the whole document, then `matches`). Prints the
// ratios.
#include <benchmark/benchmark.h>

#include <string>

#include "morvalen_core/bson.h"
#include "morvalen_core/query.h"
#include "ratio_reporter.h"

using namespace morvalen_core;

namespace {

constexpr int32_t kTarget = 4242;

// About 1 KB: mixed kinds, with the tested field "score" past the middle.
const std::string& document_bytes() {
  static const std::string bytes = [] {
    BsonDocument d;
    d.append("_id", ObjectId::from_hex("0123456789abcdef01234567").value());
    for (int i = 0; i < 12; ++i) {
      const std::string suffix = std::to_string(i);
      d.append(std::string("name").append(suffix), std::string(24, static_cast<char>('a' + i)));
      d.append(std::string("n").append(suffix), i * 1000);
      d.append(std::string("x").append(suffix), i * 0.5);
    }
    d.append("tags", BsonArray{"red", "green", "blue", "cyan"});
    d.append("nested", BsonDocument{{"a", 1}, {"b", "two"}, {"c", BsonArray{1, 2, 3}}});
    d.append("score", kTarget);
    d.append("tail", std::string(100, 'z'));
    return encode_document(d);
  }();
  return bytes;
}

BsonDocument eq_filter() { return BsonDocument{{"score", kTarget}}; }

BsonDocument range_filter() {
  return BsonDocument{{"score", BsonDocument{{"$gt", 100}, {"$lt", 20000}}}};
}

// 100 values; the document's value is the last one tried.
BsonDocument in_filter() {
  BsonArray values;
  for (int i = 0; i < 99; ++i) values.emplace_back(i * 7 + 1);
  values.emplace_back(kTarget);
  return BsonDocument{{"score", BsonDocument{{"$in", std::move(values)}}}};
}

void run_raw(benchmark::State& state, const BsonDocument& filter) {
  const std::string& bytes = document_bytes();
  const BsonDocument vars;
  for (auto _ : state) {
    auto r = query::matches_raw(bytes, filter, vars);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::to_string(bytes.size()) + " bytes");
}

void run_decoded(benchmark::State& state, const BsonDocument& filter) {
  const std::string& bytes = document_bytes();
  const BsonDocument vars;
  for (auto _ : state) {
    auto doc = decode_document(bytes);
    auto r = query::matches(*doc, filter, vars);
    benchmark::DoNotOptimize(r);
  }
}

// The floor: find the field and test the int32 in place.
template <typename Test>
void run_floor(benchmark::State& state, Test test) {
  const std::string& bytes = document_bytes();
  for (auto _ : state) {
    auto doc = RawDocument::from(bytes);
    auto found = doc->find("score");
    bool ok = found && *found && (*found)->type == BsonType::kInt32 && test((*found)->as_int32());
    benchmark::DoNotOptimize(ok);
  }
}

void BM_RawEq(benchmark::State& s) { run_raw(s, eq_filter()); }
void BM_RawRange(benchmark::State& s) { run_raw(s, range_filter()); }
void BM_RawIn100(benchmark::State& s) { run_raw(s, in_filter()); }
void BM_DecodedEq(benchmark::State& s) { run_decoded(s, eq_filter()); }
void BM_DecodedRange(benchmark::State& s) { run_decoded(s, range_filter()); }
void BM_DecodedIn100(benchmark::State& s) { run_decoded(s, in_filter()); }
void BM_FloorEq(benchmark::State& s) {
  run_floor(s, [](int32_t v) { return v == kTarget; });
}
void BM_FloorRange(benchmark::State& s) {
  run_floor(s, [](int32_t v) { return v > 100 && v < 20000; });
}
void BM_FloorIn100(benchmark::State& s) {
  run_floor(s, [](int32_t v) {
    for (int i = 0; i < 99; ++i) {
      if (v == i * 7 + 1) return true;
    }
    return v == kTarget;
  });
}

BENCHMARK(BM_RawEq);
BENCHMARK(BM_FloorEq);
BENCHMARK(BM_DecodedEq);
BENCHMARK(BM_RawRange);
BENCHMARK(BM_FloorRange);
BENCHMARK(BM_DecodedRange);
BENCHMARK(BM_RawIn100);
BENCHMARK(BM_FloorIn100);
BENCHMARK(BM_DecodedIn100);

}  // namespace

int main(int argc, char** argv) {
  return morvalen_bench::run_with_ratios(
      argc, argv, "matches_raw against the hand-written floor and the decoded path",
      {
          {"equality / floor", "BM_RawEq", "BM_FloorEq"},
          {"range / floor", "BM_RawRange", "BM_FloorRange"},
          {"$in of 100 / floor", "BM_RawIn100", "BM_FloorIn100"},
          {"equality / decode + matches", "BM_RawEq", "BM_DecodedEq"},
          {"range / decode + matches", "BM_RawRange", "BM_DecodedRange"},
          {"$in of 100 / decode + matches", "BM_RawIn100", "BM_DecodedIn100"},
      });
}
