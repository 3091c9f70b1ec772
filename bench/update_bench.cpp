// The update driver on a 1 KB document: a "$set" of one field and a "$inc".
// The peer is the floor every update pays: copying the stored document and
// storing one value in the copy by hand. Prints the ratios.
#include <benchmark/benchmark.h>

#include <string>

#include "morvalen_core/bson.h"
#include "morvalen_core/update.h"
#include "ratio_reporter.h"

using namespace morvalen_core;

namespace {

// About 1 KB encoded: scalars, a nested document and a small array.
BsonDocument kilobyte_document() {
  BsonDocument d;
  d.append("_id", ObjectId{});
  for (int i = 0; i < 40; ++i) {
    const std::string name = "field" + std::to_string(i);
    switch (i % 4) {
      case 0:
        d.append(name, int32_t{i});
        break;
      case 1:
        d.append(name, "value number " + std::to_string(i));
        break;
      case 2:
        d.append(name, i * 1.5);
        break;
      default:
        d.append(name, int64_t{i} << 40);
        break;
    }
  }
  BsonDocument nested;
  for (int i = 0; i < 6; ++i) nested.append("n" + std::to_string(i), "nested " + std::to_string(i));
  d.append("profile", std::move(nested));
  BsonArray tags;
  for (int i = 0; i < 8; ++i) tags.emplace_back("tag" + std::to_string(i));
  d.append("tags", std::move(tags));
  d.append("counter", int32_t{0});
  return d;
}

void BM_UpdateSetOneField(benchmark::State& state) {
  const BsonDocument doc = kilobyte_document();
  state.counters["doc_bytes"] = static_cast<double>(encode_document(doc).size());
  const BsonDocument update{{"$set", BsonDocument{{"field5", "changed"}}}};
  const BsonDocument positional;
  for (auto _ : state) {
    auto r = update::apply_update_with(doc, update, false, {}, positional);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_UpdateSetOneField);

void BM_UpdateInc(benchmark::State& state) {
  const BsonDocument doc = kilobyte_document();
  const BsonDocument update{{"$inc", BsonDocument{{"counter", int32_t{1}}}}};
  const BsonDocument positional;
  for (auto _ : state) {
    auto r = update::apply_update_with(doc, update, false, {}, positional);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_UpdateInc);

// The floor: the copy the driver must make, then one field stored in it.
void BM_CopyAndSetByHand(benchmark::State& state) {
  const BsonDocument doc = kilobyte_document();
  for (auto _ : state) {
    BsonDocument copy = doc;
    copy.set("field5", "changed");
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyAndSetByHand);

}  // namespace

int main(int argc, char** argv) {
  return morvalen_bench::run_with_ratios(
      argc, argv, "Ratio of the update driver to copy-and-set by hand (lower is better):",
      {{"$set of one field", "BM_UpdateSetOneField", "BM_CopyAndSetByHand"},
       {"$inc of one field", "BM_UpdateInc", "BM_CopyAndSetByHand"}});
}
