// The wire codec on the shapes that dominate traffic: a bulk insert whose
// documents arrive in a document sequence, and a cursor reply carrying a
// batch of stored documents. The "Decoded" cases run the same work through
// the document model (decode each document, re-encode the reply), the path
// the codec is built to avoid.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_wire/codec.h"

using namespace morvalen_core;

namespace {

// Rows are encoded to BSON once, before the timed loops, and feed both directions of the codec.
// For requests they are packed into a message body that is parsed alone or parsed and then decoded
// document by document. For replies the encoded batch is handed to the codec as it is, or decoded,
// placed in the cursor document and encoded again. Each pair gets the same input, so the
// difference in time is the cost of going through the document model.
BsonDocument row(int i) {
  return BsonDocument{{"_id", int32_t{i}},
                      {"name", "customer " + std::to_string(i)},
                      {"balance", i * 1.5},
                      {"tags", BsonArray{"a", "b"}},
                      {"note", std::string(60, 'n')}};
}

std::vector<std::string> rows(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(encode_document(row(i)));
  return out;
}

// Writes the low byte first, as the wire format requires: 258 becomes the bytes 2, 1, 0, 0. The
// shift is done on the unsigned value, so a negative number keeps its bit pattern.
void put_i32(std::string& out, int32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(static_cast<uint32_t>(v) >> (8 * i)));
}

// Lays out an OP_MSG body without the message header: four bytes of flags, a kind 0 section with
// the command, then a kind 1 section with the documents.
std::string bulk_insert_body(const std::vector<std::string>& docs) {
  std::string body;
  put_i32(body, 0);
  body.push_back(0);
  body += encode_document(BsonDocument{{"insert", "c"}, {"$db", "test"}});
  std::string seq = "documents";
  seq.push_back('\0');
  for (const auto& d : docs) seq += d;
  body.push_back(1);
  // The section's size counts its own four bytes but not the kind byte before it. The name and its
  // terminator take 10 bytes, so an empty list would give 14.
  put_i32(body, static_cast<int32_t>(4 + seq.size()));
  body += seq;
  return body;
}

void BM_ParseBulkInsert(benchmark::State& state) {
  const std::string body = bulk_insert_body(rows(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto msg = morvalen_wire::parse_op_msg(body);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseBulkInsert)->Arg(10)->Arg(1000);

void BM_ParseBulkInsertDecoded(benchmark::State& state) {
  const std::string body = bulk_insert_body(rows(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto msg = morvalen_wire::parse_op_msg(body);
    // The body holds a single document sequence, so index 0 reaches every row.
    for (auto d : msg->sequences[0].documents) benchmark::DoNotOptimize(decode_document(d));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseBulkInsertDecoded)->Arg(10)->Arg(1000);

const BsonDocument kReply{
    {"cursor", BsonDocument{{"id", int64_t{123456789}}, {"ns", "test.customers"}}}, {"ok", 1.0}};

void BM_EncodeCursorReply(benchmark::State& state) {
  const auto batch = rows(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = morvalen_wire::encode_cursor_reply(kReply, "firstBatch",
                                                  std::span<const std::string>(batch));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeCursorReply)->Arg(1)->Arg(101);

void BM_EncodeCursorReplyDecoded(benchmark::State& state) {
  const auto batch = rows(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    BsonArray docs;
    for (const auto& d : batch) docs.push_back(*decode_document(d));
    // Copied in each iteration because the next line changes the nested cursor document; the
    // shared reply has to stay without a batch.
    BsonDocument reply = kReply;
    reply.get("cursor")->as_document().insert_at(0, "firstBatch", std::move(docs));
    benchmark::DoNotOptimize(encode_document(reply));
  }
}
BENCHMARK(BM_EncodeCursorReplyDecoded)->Arg(1)->Arg(101);

}  // namespace

BENCHMARK_MAIN();
