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

// Calls of each slot made by the calling thread since it started.
extern thread_local std::uint64_t slotCalls[kSlotCount];

// The rate the device runs at, whatever the driver sets (0: what it sets).
// The host's record carries 16 bits of rate, so the driver cannot ask for
// 115200; a pseudo-terminal runs at any rate, and the line model's rate is
// given to it here, so that the platform reckons line times at the rate the
// station paces.
void SetDeviceRate(std::uint32_t baud);

extern const tavro::Platform kCountingPlatform;

}  // namespace bench

#endif
