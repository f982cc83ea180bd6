// Interposed allocator: counts per thread, then forwards to the next
// allocator in the lookup order (the C library's, or a sanitizer runtime's,
// which sits between the program and the C library).
#include "heap_count.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature, while GCC defines the __SANITIZE_* macros
// checked below; either one turns interposition off.
#define TAVRO_HEAP_COUNT_OFF 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRO_HEAP_COUNT_OFF 1
#endif

#ifdef TAVRO_HEAP_COUNT_OFF

namespace heapcount {
// With a sanitizer build these stubs replace the counters, so the counts read zero and callers
// should check Active() before trusting them.
bool Active() {
  return false;
}
std::uint64_t ThreadAllocations() {
  return 0;
}
std::uint64_t ThreadReleases() {
  return 0;
}
}  // namespace heapcount

#else

#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

// Plain thread-locals: no constructor, no guard, usable inside malloc.
__thread std::uint64_t tAllocations;
// Every allocating entry point bumps tAllocations before it forwards; free bumps tReleases for
// each non-null pointer, arena blocks included.
__thread std::uint64_t tReleases;

using MallocFn = void* (*)(std::size_t);
using CallocFn = void* (*)(std::size_t, std::size_t);
using ReallocFn = void* (*)(void*, std::size_t);
using FreeFn = void (*)(void*);
using MemalignFn = void* (*)(std::size_t, std::size_t);
using PosixMemalignFn = int (*)(void**, std::size_t, std::size_t);

// These stay null until resolve() has looked them up; nextMalloc being non-null is the sign that
// lookup finished.
MallocFn nextMalloc;
CallocFn nextCalloc;
ReallocFn nextRealloc;
FreeFn nextFree;
MemalignFn nextMemalign;
MemalignFn nextAlignedAlloc;
PosixMemalignFn nextPosixMemalign;

// dlsym may allocate while the next allocator is being looked up: those few
// requests are served from this arena and never given back.
alignas(64) unsigned char arena[16384];
std::size_t arenaUsed;
// Set while dlsym runs, so an allocation made from inside dlsym is served from the arena instead
// of recursing into resolve().
bool resolving;

bool inArena(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return b >= arena && b < arena + sizeof arena;
}

// Example: with arenaUsed 0 and align 16, start is (0+16+15)/16*16 = 16; a 5-byte block then
// leaves arenaUsed at 21, and the next block starts at (21+31)/16*16 = 48. The 16 bytes of slack
// keep room for the size header below start.
void* arenaAllocate(std::size_t n, std::size_t align = 16) {
  // A size header in front of each block lets realloc copy it out.
  const std::size_t start = (arenaUsed + 16 + align - 1) / align * align;
  // When the arena is full, the caller gets null just as a failed malloc would return it.
  if (start + n > sizeof arena) return nullptr;
  std::memcpy(arena + start - sizeof n, &n, sizeof n);
  arenaUsed = start + n;
  return arena + start;
}

std::size_t arenaSize(const void* p) {
  std::size_t n = 0;
  std::memcpy(&n, static_cast<const unsigned char*>(p) - sizeof n, sizeof n);
  return n;
}

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool resolve() {
  if (nextMalloc) return true;
  // A nested call made while lookup is under way reports failure, so its caller falls back to the
  // arena.
  if (resolving) return false;
  resolving = true;
  nextCalloc = next<CallocFn>("calloc");
  nextRealloc = next<ReallocFn>("realloc");
  nextFree = next<FreeFn>("free");
  nextMemalign = next<MemalignFn>("memalign");
  nextAlignedAlloc = next<MemalignFn>("aligned_alloc");
  nextPosixMemalign = next<PosixMemalignFn>("posix_memalign");
  // malloc is looked up last and stored only after resolving is cleared, so the check above
  // short-circuits only once every other pointer has been looked up.
  MallocFn m = next<MallocFn>("malloc");
  resolving = false;
  nextMalloc = m;
  return nextMalloc != nullptr && nextFree != nullptr;
}

// Resolves at load time, before main, so the lookup's own allocations happen as early as possible.
__attribute__((constructor)) void resolveEarly() {
  resolve();
}

void* alignedFallback(std::size_t align, std::size_t n) {
  if (nextPosixMemalign) {
    void* p = nullptr;
    // posix_memalign needs an alignment of at least sizeof(void*); for example, 4 is raised to 8
    // on a 64-bit target.
    return nextPosixMemalign(&p, align < sizeof(void*) ? sizeof(void*) : align, n) == 0 ? p
                                                                                        : nullptr;
  }
  return nextMemalign ? nextMemalign(align, n) : nullptr;
}

}  // namespace

namespace heapcount {
bool Active() {
  return true;
}
std::uint64_t ThreadAllocations() {
  return tAllocations;
}
std::uint64_t ThreadReleases() {
  return tReleases;
}
}  // namespace heapcount

extern "C" {

void* malloc(std::size_t n) {
  ++tAllocations;
  if (!resolve()) return arenaAllocate(n);
  return nextMalloc(n);
}

void* calloc(std::size_t count, std::size_t size) {
  ++tAllocations;
  if (!resolve()) {
    // The product overflows exactly when count exceeds SIZE_MAX / size, and such a request yields
    // null.
    if (size != 0 && count > static_cast<std::size_t>(-1) / size) return nullptr;
    return arenaAllocate(count * size);  // static storage: already zero
  }
  return nextCalloc(count, size);
}

void* realloc(void* p, std::size_t n) {
  ++tAllocations;
  // An arena block cannot be handed to the next realloc, so its contents are copied into a new
  // block. The size header gives the old length, and min(old, n) bytes are copied.
  if (p && inArena(p)) {
    void* q = resolve() ? nextMalloc(n) : arenaAllocate(n);
    if (q) {
      const std::size_t old = arenaSize(p);
      std::memcpy(q, p, old < n ? old : n);
    }
    return q;
  }
  // Before resolution, a pointer from outside the arena cannot be resized, so the call yields
  // null.
  if (!resolve()) return p ? nullptr : arenaAllocate(n);
  return nextRealloc(p, n);
}

void free(void* p) {
  if (!p) return;
  ++tReleases;
  // Arena blocks are counted as released but never handed on, since the next allocator never
  // issued them.
  if (inArena(p)) return;
  if (resolve()) nextFree(p);
}

void* memalign(std::size_t align, std::size_t n) {
  ++tAllocations;
  if (!resolve()) return arenaAllocate(n, align);
  return nextMemalign ? nextMemalign(align, n) : alignedFallback(align, n);
}

void* aligned_alloc(std::size_t align, std::size_t n) {
  ++tAllocations;
  if (!resolve()) return arenaAllocate(n, align);
  return nextAlignedAlloc ? nextAlignedAlloc(align, n) : alignedFallback(align, n);
}

int posix_memalign(void** out, std::size_t align, std::size_t n) {
  ++tAllocations;
  if (!resolve()) {
    void* p = arenaAllocate(n, align);
    // When the arena is exhausted, ENOMEM is reported and *out is left as it was.
    if (!p) return ENOMEM;
    *out = p;
    return 0;
  }
  if (nextPosixMemalign) return nextPosixMemalign(out, align, n);
  void* p = alignedFallback(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"

#endif  // TAVRO_HEAP_COUNT_OFF
