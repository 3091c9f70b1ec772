// Our BSON codec beside libbson on the same documents: decoding to the
// document model, walking a raw view, and encoding. Prints the ratios.
#include <benchmark/benchmark.h>
#include <bson/bson.h>

#include <cstdio>
#include <map>
#include <string>

#include "morvalen_core/bson.h"
#include "ratio_reporter.h"

using namespace morvalen_core;

namespace {

// Five scalar fields and no nesting, so the cost of setting up and finishing a document weighs
// more here than in the larger inputs.
BsonDocument small_flat() {
  return BsonDocument{{"_id", int32_t{1}}, {"name", "alice"}, {"age", int32_t{30}},
                      {"score", 9.5}, {"active", true}};
}

BsonDocument mixed_1k() {
  BsonDocument d;
  // The dereference relies on the literal being 24 hexadecimal digits, the text form of a 12-byte
  // ObjectId.
  d.append("_id", *ObjectId::from_hex("0123456789abcdef01234567"));
  d.append("title", "A representative document of about one kilobyte");
  d.append("created", BsonDateTime{1700000000000});
  BsonArray tags;
  for (int i = 0; i < 8; ++i) tags.push_back("tag" + std::to_string(i));
  d.append("tags", std::move(tags));
  BsonDocument addr{{"street", "1 Main St"}, {"city", "Springfield"}, {"zip", int32_t{12345}}};
  d.append("address", std::move(addr));
  BsonArray scores;
  for (int i = 0; i < 20; ++i) scores.push_back(i * 1.25);
  d.append("scores", std::move(scores));
  for (int i = 0; i < 12; ++i) {
    // The int64_t{i} operand keeps the product 64 bits wide, so these fields are encoded as int64
    // although the largest, 11 * 1000003 = 11000033, would fit an int32.
    d.append("field" + std::to_string(i), int64_t{i} * 1000003);
  }
  d.append("blob", BsonBinary{0, std::string(200, 'x')});
  d.append("note", std::string(300, 'n'));
  return d;
}

BsonDocument nested_100k() {
  BsonArray items;
  // Each item encodes to roughly 250 bytes, 120 of them the desc text, so 400 items come to about
  // 100 KB. Changing the count or the padding makes the "100k" label untrue.
  for (int i = 0; i < 400; ++i) {
    BsonDocument item{{"i", int32_t{i}},
                      {"name", "item number " + std::to_string(i)},
                      {"price", i * 0.99},
                      {"dims", BsonDocument{{"w", int32_t{i}}, {"h", int32_t{i + 1}},
                                            {"tags", BsonArray{"a", "b", "c"}}}},
                      {"desc", std::string(120, 'd')}};
    items.push_back(std::move(item));
  }
  return BsonDocument{{"_id", int32_t{7}}, {"items", std::move(items)}};
}

// Returns the encoded input for a benchmark argument. All three documents are built and encoded on
// the first call and then live until the program ends, so callers may hold the reference. The
// callers fetch it before their timed loop, which keeps this set-up out of the results. The index
// is not checked and must be 0, 1 or 2.
const std::string& bytes_of(int which) {
  static const std::string kDocs[] = {encode_document(small_flat()), encode_document(mixed_1k()),
                                      encode_document(nested_100k())};
  return kDocs[which];
}

// Labels in the same order as the array in bytes_of; the benchmark argument indexes both, so a new
// size has to be added to each.
const char* kNames[] = {"small", "1k", "100k"};

// ---- ours

size_t walk_raw(const RawDocument& doc) {
  // The sum has no meaning of its own. It depends on each name and value visited, so the compiler
  // cannot drop the reads once the caller passes it to DoNotOptimize.
  size_t n = 0;
  auto it = doc.iter();
  RawElement e;
  while (it.next(e)) {
    n += e.name.size();
    switch (e.type) {
      case BsonType::kDocument:
      // BSON stores an array as a document whose keys are the indexes, so one recursive call
      // serves both types.
      case BsonType::kArray: n += walk_raw(e.as_document()); break;
      case BsonType::kString: n += e.as_string().size(); break;
      // A negative value would wrap when cast to size_t, which is well defined and does not matter
      // for a sum used just to keep the reads alive.
      case BsonType::kInt32: n += static_cast<size_t>(e.as_int32()); break;
      // The remaining types add the size of their value here but 1 in walk_libbson, so the two
      // totals differ and cannot be compared as a correctness check.
      default: n += e.value.size(); break;
    }
  }
  return n;
}

void BM_OursDecode(benchmark::State& state) {
  const std::string& bytes = bytes_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The decoded tree is local to the loop body, so the time includes destroying it as well as
    // building it.
    auto doc = decode_document(bytes);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_OursRawWalk(benchmark::State& state) {
  const std::string& bytes = bytes_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The view is created anew in each iteration, so its set-up is timed along with the walk, just
    // as BM_LibbsonRawWalk times its own initialisation.
    auto raw = RawDocument::from(bytes);
    benchmark::DoNotOptimize(walk_raw(*raw));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_OursEncode(benchmark::State& state) {
  // Decoding happens once, before timing starts, so the loop measures encoding from an existing
  // tree.
  auto doc = decode_document(bytes_of(static_cast<int>(state.range(0))));
  std::string out;
  for (auto _ : state) {
    // append_document adds to the string, so without this the output would grow with each
    // iteration. Clearing normally keeps the allocated storage, which lets later iterations reuse
    // it.
    out.clear();
    append_document(out, *doc);
    benchmark::DoNotOptimize(out.data());
  }
}

// ---- libbson

size_t walk_libbson(bson_iter_t* it) {
  // The iterator must be initialised but not yet advanced: bson_iter_next moves it onto the first
  // element, and returns false at the end or on corrupt data.
  size_t n = 0;
  while (bson_iter_next(it)) {
    n += strlen(bson_iter_key(it));
    switch (bson_iter_type(it)) {
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        bson_iter_t child;
        // The child iterator starts before the first nested element, ready for the recursive loop.
        // If recursion fails, the subtree is skipped and adds nothing.
        if (bson_iter_recurse(it, &child)) n += walk_libbson(&child);
        break;
      }
      case BSON_TYPE_UTF8: {
        uint32_t len;
        // Only the length is used; libbson reports it without the terminating NUL and returns a
        // pointer into the document, so no text is copied.
        bson_iter_utf8(it, &len);
        n += len;
        break;
      }
      case BSON_TYPE_INT32: n += static_cast<size_t>(bson_iter_int32(it)); break;
      default: n += 1; break;
    }
  }
  return n;
}

// The libbson counterpart of decoding: a full walk that copies every string
// and binary out, as building a tree would.
size_t copy_libbson(bson_iter_t* it) {
  size_t n = 0;
  while (bson_iter_next(it)) {
    // bson_iter_key points into the document's buffer; building a std::string makes the copy that
    // a tree node would need for its field name.
    std::string key(bson_iter_key(it));
    n += key.size();
    switch (bson_iter_type(it)) {
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        bson_iter_t child;
        if (bson_iter_recurse(it, &child)) n += copy_libbson(&child);
        break;
      }
      case BSON_TYPE_UTF8: {
        uint32_t len;
        const char* s = bson_iter_utf8(it, &len);
        // The explicit length keeps NUL bytes inside the text, which a copy made from the pointer
        // alone would cut short.
        std::string copy(s, len);
        n += copy.size();
        break;
      }
      case BSON_TYPE_BINARY: {
        uint32_t len;
        const uint8_t* data;
        bson_subtype_t sub;
        // This yields a pointer into the document, not a copy, so the bytes are duplicated
        // explicitly on the next line.
        bson_iter_binary(it, &sub, &len, &data);
        std::string copy(reinterpret_cast<const char*>(data), len);
        n += copy.size();
        break;
      }
      default: n += 1; break;
    }
  }
  return n;
}

void BM_LibbsonDecode(benchmark::State& state) {
  const std::string& bytes = bytes_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    bson_t b;
    // Wraps the existing buffer without copying it. The bytes must outlive b, and b owns nothing
    // that bson_destroy would have to free.
    bson_init_static(&b, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    size_t offset;
    // Validation, including the UTF-8 check on strings, is a pass of its own, so each iteration
    // goes over the document twice: once here and once in copy_libbson. The result is kept alive
    // but does not decide whether the copy runs.
    bool ok = bson_validate(&b, BSON_VALIDATE_UTF8, &offset);
    bson_iter_t it;
    bson_iter_init(&it, &b);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(copy_libbson(&it));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_LibbsonRawWalk(benchmark::State& state) {
  const std::string& bytes = bytes_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    bson_t b;
    bson_init_static(&b, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    bson_iter_t it;
    bson_iter_init(&it, &b);
    benchmark::DoNotOptimize(walk_libbson(&it));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Declared ahead because append_libbson and build_libbson call each other for nested documents.
void build_libbson(bson_t* out, const BsonDocument& doc);

// Translates one value into the matching libbson append call, recursing for documents and arrays.
// The key length of -1 makes libbson measure the key itself, so key must be NUL-terminated.
void append_libbson(bson_t* out, const char* key, const BsonValue& v) {
  switch (v.type()) {
    case BsonType::kDouble: bson_append_double(out, key, -1, v.as_double()); break;
    case BsonType::kString:
      bson_append_utf8(out, key, -1, v.as_string().data(), static_cast<int>(v.as_string().size()));
      break;
    case BsonType::kInt32: bson_append_int32(out, key, -1, v.as_int32()); break;
    case BsonType::kInt64: bson_append_int64(out, key, -1, v.as_int64()); break;
    case BsonType::kBoolean: bson_append_bool(out, key, -1, v.as_bool()); break;
    case BsonType::kDateTime: bson_append_date_time(out, key, -1, v.as_date_time().millis); break;
    case BsonType::kObjectId: {
      bson_oid_t oid;
      memcpy(oid.bytes, v.as_object_id().bytes.data(), 12);
      bson_append_oid(out, key, -1, &oid);
      break;
    }
    case BsonType::kBinary:
      bson_append_binary(out, key, -1, static_cast<bson_subtype_t>(v.as_binary().subtype),
                         reinterpret_cast<const uint8_t*>(v.as_binary().bytes.data()),
                         static_cast<uint32_t>(v.as_binary().bytes.size()));
      break;
    case BsonType::kDocument: {
      bson_t child;
      // The child writes into the parent's buffer. Between begin and end nothing else may be
      // appended to out, and the end call is what completes the nested length.
      bson_append_document_begin(out, key, -1, &child);
      build_libbson(&child, v.as_document());
      bson_append_document_end(out, &child);
      break;
    }
    case BsonType::kArray: {
      bson_t child;
      bson_append_array_begin(out, key, -1, &child);
      char buf[16];
      const char* k;
      uint32_t i = 0;
      for (const auto& e : v.as_array()) {
        // Array keys are the decimal indexes "0", "1" and so on. For small numbers libbson points
        // k at a built-in string and leaves buf untouched, so the append must use k, not buf.
        bson_uint32_to_string(i++, &k, buf, sizeof buf);
        append_libbson(&child, k, e);
      }
      bson_append_array_end(out, &child);
      break;
    }
    // Types without a case are written as null. None of the three inputs contains one, but a new
    // field type in them would need its own case to keep the encoders' work equal.
    default: bson_append_null(out, key, -1); break;
  }
}

void build_libbson(bson_t* out, const BsonDocument& doc) {
  for (const auto& [name, value] : doc) append_libbson(out, name.c_str(), value);
}

void BM_LibbsonEncode(benchmark::State& state) {
  auto doc = decode_document(bytes_of(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    // Each iteration starts from an empty bson_t, which grows as needed; the bson_destroy at the
    // end of the body releases that memory, or it would leak once per iteration.
    bson_t b = BSON_INITIALIZER;
    build_libbson(&b, *doc);
    benchmark::DoNotOptimize(bson_get_data(&b));
    bson_destroy(&b);
  }
}

// DenseRange(0, 2) registers the arguments 0, 1 and 2 and appends them to the names as "/0", "/1"
// and "/2", the form ratio_pairs looks up.
BENCHMARK(BM_OursDecode)->DenseRange(0, 2);
BENCHMARK(BM_LibbsonDecode)->DenseRange(0, 2);
BENCHMARK(BM_OursRawWalk)->DenseRange(0, 2);
BENCHMARK(BM_LibbsonRawWalk)->DenseRange(0, 2);
BENCHMARK(BM_OursEncode)->DenseRange(0, 2);
BENCHMARK(BM_LibbsonEncode)->DenseRange(0, 2);

// Builds nine rows, three operations by three sizes. The target is just text in the label; nothing
// here compares a result with it.
std::vector<morvalen_bench::RatioPair> ratio_pairs() {
  std::vector<morvalen_bench::RatioPair> pairs;
  struct Op {
    const char* what;
    const char* ours;
    const char* peer;
    const char* target;
  };
  const Op ops[] = {{"decode to tree", "BM_OursDecode", "BM_LibbsonDecode", "3.0"},
                    {"raw traversal", "BM_OursRawWalk", "BM_LibbsonRawWalk", "1.5"},
                    {"encode", "BM_OursEncode", "BM_LibbsonEncode", "1.5"}};
  for (const auto& op : ops) {
    for (int i = 0; i < 3; ++i) {
      // For the first operation and i = 1 the row is "decode to tree 1k (target 3.0x)", comparing
      // "BM_OursDecode/1" with "BM_LibbsonDecode/1".
      std::string suffix = "/" + std::to_string(i);
      pairs.push_back({std::string(op.what) + " " + kNames[i] + " (target " + op.target + "x)",
                       op.ours + suffix, op.peer + suffix});
    }
  }
  return pairs;
}

}  // namespace

int main(int argc, char** argv) {
  return morvalen_bench::run_with_ratios(
      argc, argv, "Ratio of our time to libbson's (lower is better):", ratio_pairs());
}
