// Shared bits of the fuzz targets.
#ifndef TAVRO_FUZZ_COMMON_H
#define TAVRO_FUZZ_COMMON_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "host/sylvex.h"

namespace fuzz {

// Every message the driver sends through err() while a target runs is kept here, as its class and
// its text, in one list for the whole process.
inline std::vector<std::pair<int, std::string>>& messages() {
  static std::vector<std::pair<int, std::string>> m;
  return m;
}

inline void sink(int cls, const char* text) { messages().emplace_back(cls, text); }

// Call before each run: it empties the list, so fail() prints only the messages of the input that
// failed.
inline void captureMessages() {
  messages().clear();
  sylvexSetLogSink(sink);
}

// Prints the failed condition and each captured message, then aborts so that the fuzzer keeps the
// input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  for (auto& [cls, text] : messages()) std::fprintf(stderr, "  [%d] %s\n", cls, text.c_str());
  std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond)              \
  do {                                \
    if (!(cond)) ::fuzz::fail(#cond); \
  } while (0)

#endif
