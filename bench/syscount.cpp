// Interposed system call wrappers; see syscount.h.
#include "syscount.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>

namespace syscount {
namespace {

// Thread-local, so each thread counts without synchronisation, starting from zero. Snapshot reads
// only the calling thread's table.
__thread std::uint64_t tCounts[kSlots][kKinds];
// Starts at 0, which is the slot outside any platform slot.
__thread int tSlot;
// Atomic because the station's thread reads the time that the master's thread stores.
std::atomic<std::int64_t> masterWriteNs{0};
// Null means this thread's writes stamp nothing.
__thread std::atomic<std::int64_t>* tStamp;

inline void Note(int kind) {
  // Always in range, since SetSlot clamps tSlot to 0..kSlots-1.
  ++tCounts[tSlot][kind];
}

template <typename Fn>
Fn Next(Fn& cache, const char* name) {
  // RTLD_NEXT finds the next definition of the name after this one, normally the C library's. It
  // is looked up once and cached in the given pointer.
  if (!cache) cache = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  return cache;
}

using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using PollFn = int (*)(pollfd*, nfds_t, int);
using PpollFn = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);
using SelectFn = int (*)(int, fd_set*, fd_set*, fd_set*, timeval*);
using IoctlFn = int (*)(int, unsigned long, void*);
using NanosleepFn = int (*)(const timespec*, timespec*);
using ClockNanosleepFn = int (*)(clockid_t, int, const timespec*, timespec*);
using UsleepFn = int (*)(useconds_t);
using TcflushFn = int (*)(int, int);
using TcdrainFn = int (*)(int);

ReadFn nextRead;
WriteFn nextWrite;
PollFn nextPoll;
PpollFn nextPpoll;
SelectFn nextSelect;
IoctlFn nextIoctl;
NanosleepFn nextNanosleep;
ClockNanosleepFn nextClockNanosleep;
UsleepFn nextUsleep;
TcflushFn nextTcflush;
TcdrainFn nextTcdrain;

// Runs at load time, so the wrappers find their pointers already set and no dlsym lookup falls
// inside a measured loop.
__attribute__((constructor)) void ResolveEarly() {
  Next(nextRead, "read");
  Next(nextWrite, "write");
  Next(nextPoll, "poll");
  Next(nextPpoll, "ppoll");
  Next(nextSelect, "select");
  Next(nextIoctl, "ioctl");
  Next(nextNanosleep, "nanosleep");
  Next(nextClockNanosleep, "clock_nanosleep");
  Next(nextUsleep, "usleep");
  Next(nextTcflush, "tcflush");
  Next(nextTcdrain, "tcdrain");
}

}  // namespace

std::uint64_t Counts::Total() const {
  std::uint64_t t = 0;
  // Total sums every slot and kind; Kind sums one kind over all slots; Slot sums one slot over all
  // kinds.
  for (const auto& slot : n)
    for (std::uint64_t v : slot) t += v;
  return t;
}
std::uint64_t Counts::Kind(int kind) const {
  std::uint64_t t = 0;
  for (const auto& slot : n) t += slot[kind];
  return t;
}
std::uint64_t Counts::Slot(int slot) const {
  std::uint64_t t = 0;
  for (std::uint64_t v : n[slot]) t += v;
  return t;
}

const char* KindName(int kind) {
  static const char* const names[kKinds] = {"read", "write", "poll", "ioctl", "sleep"};
  // An out-of-range kind gives "?".
  return kind >= 0 && kind < kKinds ? names[kind] : "?";
}

void Snapshot(Counts& out) {
  for (int s = 0; s < kSlots; ++s)
    for (int k = 0; k < kKinds; ++k) out.n[s][k] = tCounts[s][k];
}

int SetSlot(int slot) {
  const int before = tSlot;
  // An out-of-range slot falls back to 0. The previous slot is returned so the caller can restore
  // it.
  tSlot = slot >= 0 && slot < kSlots ? slot : 0;
  return before;
}

void MarkMaster(bool on) {
  // MarkMaster and StampWritesInto set the same pointer, so the later call wins; MarkMaster(false)
  // also undoes StampWritesInto.
  tStamp = on ? &masterWriteNs : nullptr;
}
void StampWritesInto(std::atomic<std::int64_t>* stamp) {
  tStamp = stamp;
}
std::int64_t MasterWriteNs() {
  return masterWriteNs.load();
}

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace syscount

using namespace syscount;

extern "C" {

ssize_t read(int fd, void* buf, size_t n) {
  // Each wrapper counts first and then forwards, so failed calls are counted too.
  Note(kRead);
  return Next(nextRead, "read")(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n) {
  Note(kWrite);
  // The stamp is taken before the write is forwarded, so it marks when the write call began.
  if (tStamp) tStamp->store(NowNs());
  return Next(nextWrite, "write")(fd, buf, n);
}

// poll, ppoll and select are all counted as kPoll.
int poll(pollfd* fds, nfds_t n, int timeoutMs) {
  Note(kPoll);
  return Next(nextPoll, "poll")(fds, n, timeoutMs);
}

int ppoll(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask) {
  Note(kPoll);
  return Next(nextPpoll, "ppoll")(fds, n, timeout, mask);
}

int select(int n, fd_set* r, fd_set* w, fd_set* e, timeval* timeout) {
  Note(kPoll);
  return Next(nextSelect, "select")(n, r, w, e, timeout);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  // The third argument is taken as a pointer and passed on.
  void* arg = va_arg(args, void*);
  va_end(args);
  Note(kIoctl);
  return Next(nextIoctl, "ioctl")(fd, request, arg);
}

// tcflush and tcdrain are counted as ioctls.
int tcflush(int fd, int queue) noexcept {
  Note(kIoctl);
  return Next(nextTcflush, "tcflush")(fd, queue);
}

int tcdrain(int fd) {
  Note(kIoctl);
  return Next(nextTcdrain, "tcdrain")(fd);
}

// nanosleep, clock_nanosleep and usleep are all counted as kSleep.
int nanosleep(const timespec* request, timespec* remaining) {
  Note(kSleep);
  return Next(nextNanosleep, "nanosleep")(request, remaining);
}

int clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remaining) {
  Note(kSleep);
  return Next(nextClockNanosleep, "clock_nanosleep")(clock, flags, request, remaining);
}

int usleep(useconds_t us) {
  Note(kSleep);
  return Next(nextUsleep, "usleep")(us);
}

}  // extern "C"
