// Projections on a 1 KB stored document, as the find command runs them:
// inclusion through the raw path (reading only the projected fields from the
// bytes) against decoding the document and projecting it, and exclusion,
// which the raw path declines, with and without that first attempt. Prints
// the ratios.
#include <benchmark/benchmark.h>

#include <string>

#include "morvalen_core/bson.h"
#include "morvalen_core/projection.h"
#include "ratio_reporter.h"

using namespace morvalen_core;

namespace {

// About 1 KB: an id, a few scalars, a nested document, an array and some
// text, the shape of a typical stored record.
const std::string& stored_document() {
  static const std::string bytes = [] {
    BsonDocument doc;
    doc.append("_id", ObjectId{});
    doc.append("name", "projection benchmark record");
    doc.append("count", 42);
    doc.append("total", int64_t{1234567});
    doc.append("price", 19.99);
    doc.append("active", true);
    BsonDocument address{{"street", "1 Long Road"}, {"city", "Springfield"}, {"zip", "12345"}};
    doc.append("address", address);
    BsonArray tags;
    for (int i = 0; i < 10; ++i) tags.emplace_back("tag" + std::to_string(i));
    doc.append("tags", tags);
    BsonArray scores;
    for (int i = 0; i < 15; ++i) scores.emplace_back(i * 1.5);
    doc.append("scores", scores);
    for (int i = 0; doc.size() < 16; ++i) {
      doc.append("field" + std::to_string(i), std::string(24, static_cast<char>('a' + i)));
    }
    // "notes" brings the whole to 1 KB: 1 type byte, 6 name bytes, 5 length
    // and terminator bytes around the text.
    const size_t so_far = encode_document(doc).size();
    doc.append("notes", std::string(so_far + 12 < 1024 ? 1024 - so_far - 12 : 16, 'n'));
    return encode_document(doc);
  }();
  return bytes;
}

const BsonDocument kInclusion{{"name", 1}, {"price", 1}, {"field3", 1}};
const BsonDocument kExclusion{{"notes", 0}, {"scores", 0}, {"address", 0}};

void BM_InclusionRaw(benchmark::State& state) {
  const std::string& raw = stored_document();
  for (auto _ : state) benchmark::DoNotOptimize(projection::apply_projection_raw(raw, kInclusion));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_InclusionRaw);

void BM_InclusionDecoded(benchmark::State& state) {
  const std::string& raw = stored_document();
  for (auto _ : state) {
    auto doc = decode_document(raw);
    benchmark::DoNotOptimize(projection::apply_projection(*doc, kInclusion, nullptr));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_InclusionDecoded);

// The find command's flow for an exclusion: the raw path declines at once.
void BM_ExclusionRawThenDecoded(benchmark::State& state) {
  const std::string& raw = stored_document();
  for (auto _ : state) {
    auto projected = projection::apply_projection_raw(raw, kExclusion);
    if (!projected) {
      auto doc = decode_document(raw);
      benchmark::DoNotOptimize(projection::apply_projection(*doc, kExclusion, nullptr));
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_ExclusionRawThenDecoded);

void BM_ExclusionDecoded(benchmark::State& state) {
  const std::string& raw = stored_document();
  for (auto _ : state) {
    auto doc = decode_document(raw);
    benchmark::DoNotOptimize(projection::apply_projection(*doc, kExclusion, nullptr));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_ExclusionDecoded);

// Projection alone on documents already decoded (the "$project" stage).
void BM_InclusionOnDecodedDocument(benchmark::State& state) {
  const BsonDocument doc = *decode_document(stored_document());
  for (auto _ : state)
    benchmark::DoNotOptimize(projection::apply_projection(doc, kInclusion, nullptr));
}
BENCHMARK(BM_InclusionOnDecodedDocument);

void BM_ExclusionOnDecodedDocument(benchmark::State& state) {
  const BsonDocument doc = *decode_document(stored_document());
  for (auto _ : state)
    benchmark::DoNotOptimize(projection::apply_projection(doc, kExclusion, nullptr));
}
BENCHMARK(BM_ExclusionOnDecodedDocument);

// The floor of the decoded path: decoding alone.
void BM_DecodeOnly(benchmark::State& state) {
  const std::string& raw = stored_document();
  for (auto _ : state) benchmark::DoNotOptimize(decode_document(raw));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_DecodeOnly);

}  // namespace

int main(int argc, char** argv) {
  return morvalen_bench::run_with_ratios(
      argc, argv, "Projection of a 1 KB document (lower is better)",
      {
          {"inclusion: raw / decoded", "BM_InclusionRaw", "BM_InclusionDecoded"},
          {"inclusion: decoded / decode only", "BM_InclusionDecoded", "BM_DecodeOnly"},
          {"exclusion: raw try / decoded", "BM_ExclusionRawThenDecoded", "BM_ExclusionDecoded"},
          {"exclusion: decoded / decode only", "BM_ExclusionDecoded", "BM_DecodeOnly"},
      });
}
