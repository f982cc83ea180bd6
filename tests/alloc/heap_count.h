// Per-thread heap allocation counts for a test or benchmark program.
//
// Linking heap_count.cpp into a program interposes the C library's allocator
// in that program: malloc, calloc, realloc and the aligned forms are counted
// for the thread that calls them and then handed to the allocator that would
// have served them otherwise (the C library's, or a sanitizer's). operator
// new reaches malloc through the C++ runtime, so it is counted too. Nothing
// else changes: the program's memory is the same memory.
//
// Under AddressSanitizer (or another sanitizer that owns the heap) nothing is
// interposed: the sanitizer must serve every allocation from its first, and
// Active() tells the program that no count is kept.
#ifndef TAVRO_TESTS_ALLOC_HEAP_COUNT_H
#define TAVRO_TESTS_ALLOC_HEAP_COUNT_H

#include <cstdint>

namespace heapcount {

// False when the allocator is not interposed in this build (sanitizers).
bool Active();

// Allocations (malloc, calloc, realloc, aligned forms) made by the calling
// thread since it started.
std::uint64_t ThreadAllocations();
// Blocks the calling thread has freed since it started (free of null aside).
std::uint64_t ThreadReleases();

}  // namespace heapcount

#endif
