// What the parse cache and the parameter counter share: one scan of a text
// that yields its estimated nesting depth and whether it carries a
// password, the big-stack runner that parsing goes through, and the arena
// trees live in.
#pragma once

#include <pg_query/pg_query.pb-c.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "morvalen_pgplan/parse_cache.h"
#include "pg_scan.h"

namespace morvalen_pgplan {

// A bump allocator for unpacking one parse result, or for the nodes a
// tree made from a template does not share: nodes are never freed one by
// one, the chunks go when the tree goes.
class ParseArena {
 public:
  explicit ParseArena(size_t first_chunk)
      : next_chunk_(std::clamp(first_chunk, kMinChunk, kMaxChunk)) {}
  // An arena whose first chunk is `bytes` exactly, for a tree whose size is
  // known before it is made.
  static std::unique_ptr<ParseArena> sized(size_t bytes) {
    auto arena = std::make_unique<ParseArena>(kMinChunk);
    arena->next_chunk_ = std::clamp(bytes, kAlign, kMaxChunk);
    return arena;
  }
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;

  ProtobufCAllocator allocator() {
    return ProtobufCAllocator{&ParseArena::alloc, &ParseArena::release, this};
  }

  static constexpr size_t kAlign = alignof(std::max_align_t);
  static constexpr size_t aligned(size_t size) { return (size + kAlign - 1) & ~(kAlign - 1); }

  // Called from C: a failure is a null pointer, never an exception.
  void* take(size_t size) noexcept {
    size = aligned(size);
    if (size > left_) {
      const size_t chunk = std::max(size, next_chunk_);
      std::unique_ptr<std::byte[]> block(new (std::nothrow) std::byte[chunk]);
      if (block == nullptr) return nullptr;
      try {
        chunks_.push_back(std::move(block));
      } catch (...) {
        return nullptr;
      }
      cursor_ = chunks_.back().get();
      left_ = chunk;
      next_chunk_ = std::min(next_chunk_ * 2, kMaxChunk);
    }
    void* p = cursor_;
    cursor_ += size;
    left_ -= size;
    return p;
  }

 private:
  static constexpr size_t kMinChunk = size_t{4} << 10;
  static constexpr size_t kMaxChunk = size_t{1} << 20;

  static void* alloc(void* self, size_t size) { return static_cast<ParseArena*>(self)->take(size); }
  static void release(void*, void*) {}

  std::vector<std::unique_ptr<std::byte[]>> chunks_;
  std::byte* cursor_ = nullptr;
  size_t left_ = 0;
  size_t next_chunk_;
};

}  // namespace morvalen_pgplan

namespace morvalen_pgplan::parse_guard {

struct TextShape {
  uint32_t depth = 0;
  bool password = false;
};

// The shape of a scanned text. The depth estimate counts, per level of
// parentheses or brackets, the operators and keywords of the current list
// element; AND and OR chains count once (the grammar keeps them flat).
TextShape shape_of(const std::vector<ScanToken>& tokens);

// Whether the calling thread's free stack holds a parse `depth` levels
// deep.
bool stack_has_room(uint32_t depth);

// Runs `job` on the calling thread when its stack has room for a tree of
// `depth` levels, else on a parse thread with a large stack, waiting for
// it. False when no parse thread could be started (the job did not run).
bool run_with_stack(uint32_t depth, const std::function<void()>& job);

}  // namespace morvalen_pgplan::parse_guard
