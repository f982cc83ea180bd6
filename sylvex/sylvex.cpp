// SYLVEX stand-in: the host runtime's err() and a pluggable sink.
#define SYLVEX_BUILD 1
#include "host/sylvex.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

void defaultSink(int cls, const char* text) { std::fprintf(stderr, "[%d] %s\n", cls, text); }

// Hosts run one thread per channel: a sink set on one thread is seen whole
// by every other.
std::atomic<SylvexLogSink> currentSink{defaultSink};

}  // namespace

extern "C" SYLVEX_API int err(int cls, const char* fmt, ...) {
  // Messages are short; a long one is cut rather than lost.
  char text[1024];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  if (n < 0) text[0] = '\0';
  currentSink.load(std::memory_order_acquire)(cls, text);
  return n;
}

extern "C" SYLVEX_API void sylvexSetLogSink(SylvexLogSink sink) {
  currentSink.store(sink ? sink : defaultSink, std::memory_order_release);
}
