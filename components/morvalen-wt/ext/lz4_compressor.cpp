// The "lz4" block compressor, loaded by the engine at open through
// `extensions=[...]`. The engine only knows compressors that are registered
// before it runs recovery, so this lives in its own shared library rather
// than being added after open.
//
// Compressed block layout (little-endian):
//   u32 compressed length | u32 uncompressed length | LZ4 block
// The engine may hand decompress() a source longer than what compress()
// produced (blocks are padded to the allocation size), so the compressed
// length is recorded rather than taken from the source length.

#include <lz4.h>
#include <wiredtiger.h>
#include <wiredtiger_ext.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr size_t kHeaderBytes = 8;

void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int lz4_compress(WT_COMPRESSOR*, WT_SESSION*, uint8_t* src, size_t src_len, uint8_t* dst,
                 size_t dst_len, size_t* result_lenp, int* compression_failed) {
  *compression_failed = 0;
  if (src_len > static_cast<size_t>(LZ4_MAX_INPUT_SIZE) || dst_len <= kHeaderBytes) {
    *compression_failed = 1;
    return 0;
  }
  size_t room = dst_len - kHeaderBytes;
  if (room > static_cast<size_t>(INT32_MAX)) room = INT32_MAX;
  int written = LZ4_compress_default(reinterpret_cast<const char*>(src),
                                     reinterpret_cast<char*>(dst + kHeaderBytes),
                                     static_cast<int>(src_len), static_cast<int>(room));
  if (written <= 0) {
    // Did not fit: the engine then stores the block uncompressed.
    *compression_failed = 1;
    return 0;
  }
  put_u32(dst, static_cast<uint32_t>(written));
  put_u32(dst + 4, static_cast<uint32_t>(src_len));
  *result_lenp = kHeaderBytes + static_cast<size_t>(written);
  return 0;
}

int lz4_decompress(WT_COMPRESSOR*, WT_SESSION*, uint8_t* src, size_t src_len, uint8_t* dst,
                   size_t dst_len, size_t* result_lenp) {
  if (src_len < kHeaderBytes) return WT_ERROR;
  uint32_t compressed = get_u32(src);
  uint32_t original = get_u32(src + 4);
  if (compressed > src_len - kHeaderBytes || original > dst_len ||
      compressed > static_cast<uint32_t>(INT32_MAX)) {
    return WT_ERROR;
  }
  int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(src + kHeaderBytes),
                                     reinterpret_cast<char*>(dst), static_cast<int>(compressed),
                                     static_cast<int>(original));
  if (produced < 0 || static_cast<uint32_t>(produced) != original) return WT_ERROR;
  *result_lenp = original;
  return 0;
}

// Lets the engine size the destination so that compress() never runs out
// of room on incompressible input.
int lz4_pre_size(WT_COMPRESSOR*, WT_SESSION*, uint8_t*, size_t src_len, size_t* result_lenp) {
  if (src_len > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    *result_lenp = src_len + kHeaderBytes;
    return 0;
  }
  *result_lenp = kHeaderBytes + static_cast<size_t>(LZ4_compressBound(static_cast<int>(src_len)));
  return 0;
}

// Stateless: one instance serves every connection in the process.
WT_COMPRESSOR lz4_compressor = {lz4_compress, lz4_decompress, lz4_pre_size, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) int wiredtiger_extension_init(
    WT_CONNECTION* connection, WT_CONFIG_ARG*) {
  return connection->add_compressor(connection, "lz4", &lz4_compressor, nullptr);
}
