// The platform table wrapped for the benchmark: each slot counts its calls
// and charges the system calls made inside it to itself (syscount.h), then
// calls the native table. A pseudo-terminal has no RTS line: dropping RTS
// also tells the simulated station when the line was released
// (bench::NoteRtsDrop).
#ifndef TAVRO_BENCH_COUNTING_PLATFORM_H
#define TAVRO_BENCH_COUNTING_PLATFORM_H

#include <cstdint>

#include "platform/platform.h"
#include "syscount.h"

namespace bench {

// The slots, as syscount numbers them; kOutside: no slot (the driver's own
// code, or another master's).
enum Slot : int {
  kOutside,
  kOpen,
  kClose,
  kGetState,
  kSetState,
  kGetTimeouts,
  kSetTimeouts,
  kSetup,
  kClearError,
  kRead,
  kWrite,
  kEscape,
  kSleep,
  kTick,
  kAllocate,
  kRelease,
  kOpenFile,
  kReadLine,
  kCloseFile,
  kSlotCount
};
static_assert(kSlotCount <= syscount::kSlots);

// What each slot is called in the output.
extern const char* const kSlotNames[kSlotCount];

// Calls of each slot since the program started.
extern std::uint64_t slotCalls[kSlotCount];

extern const tavro::Platform kCountingPlatform;

}  // namespace bench

#endif
