// System calls per thread, counted by interposing the C library's wrappers of
// the calls a serial line costs: read, write, poll/ppoll/select, ioctl (and
// tcflush/tcdrain, which are ioctls), nanosleep/clock_nanosleep/usleep.
// Clock reads (clock_gettime) go through the vDSO and are not system calls.
//
// Each count is charged to the calling thread and to the "slot" that thread
// has set (the benchmark sets the platform slot being called, so that every
// system call is charged to the slot of the platform table that made it).
#ifndef TAVRO_BENCH_SYSCOUNT_H
#define TAVRO_BENCH_SYSCOUNT_H

#include <atomic>
#include <cstdint>

namespace syscount {

enum Kind : int { kRead, kWrite, kPoll, kIoctl, kSleep, kKinds };
inline constexpr int kSlots = 24;  // 0: outside any slot

struct Counts {
  std::uint64_t n[kSlots][kKinds];
  std::uint64_t Total() const;
  std::uint64_t Kind(int kind) const;
  std::uint64_t Slot(int slot) const;
};

const char* KindName(int kind);

// The calling thread's counts since it started.
void Snapshot(Counts& out);
// Charges the calling thread's next system calls to slot (0..kSlots-1);
// returns the slot set before.
int SetSlot(int slot);

// Marks the calling thread as the line's master: each of its writes stamps
// the time it began, for the simulated station to read (MasterWriteNs).
void MarkMaster(bool on);
std::int64_t MasterWriteNs();
// The same for a thread that is the master of a line of its own: its writes
// stamp *stamp (null: the thread is no master).
void StampWritesInto(std::atomic<std::int64_t>* stamp);

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t NowNs();

}  // namespace syscount

#endif
