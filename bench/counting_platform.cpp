/*
 * Wraps each entry of the native platform table so that every call counts itself in a per-thread
 * slot counter and marks its slot current in syscount while it runs, then forwards to
 * tavro::kNativePlatform. kCountingPlatform gathers the wrappers in the platform table's field
 * order. Two wrappers do more than forward: setCommState can replace the requested baud rate with
 * the one given to SetDeviceRate, and clearing RTS reports the release time to the station.
 */
#include "counting_platform.h"

#include <atomic>

#include "station.h"

namespace bench {

// Indexed by Slot, so the order here must follow the enum: entry 0 names kOutside, entry kRead
// names readFile, and so on.
const char* const kSlotNames[kSlotCount] = {"outside the platform",
                                            "openDevice",
                                            "closeDevice",
                                            "getCommState",
                                            "setCommState",
                                            "getCommTimeouts",
                                            "setCommTimeouts",
                                            "setupComm",
                                            "clearCommError",
                                            "readFile",
                                            "writeFile",
                                            "escapeCommFunction",
                                            "sleepMs",
                                            "tickMs",
                                            "allocate",
                                            "release",
                                            "openTextFile",
                                            "readLine",
                                            "closeTextFile"};

// One array per thread, zeroed as thread_local storage; a thread sees only the calls it made
// itself.
thread_local std::uint64_t slotCalls[kSlotCount];

namespace {

// Written by SetDeviceRate and read by WSetState, possibly on another thread, hence atomic; 0
// leaves the driver's rate as it is.
std::atomic<std::uint32_t> deviceRate{0};

using syscount::NowNs;

// Marks a slot for one wrapper call: the constructor counts the call and makes the slot current,
// and the destructor restores whatever slot was current before, so attribution returns to the
// enclosing slot on return.
class SlotScope {
 public:
  explicit SlotScope(Slot s) : previous_(syscount::SetSlot(s)) { ++slotCalls[s]; }
  ~SlotScope() { syscount::SetSlot(previous_); }
  SlotScope(const SlotScope&) = delete;
  SlotScope& operator=(const SlotScope&) = delete;

 private:
  int previous_;
};

const tavro::Platform& Native() {
  return tavro::kNativePlatform;
}

tavro::PortHandle WOpen(const char* name) {
  SlotScope s(kOpen);
  return Native().openDevice(name);
}
int WClose(tavro::PortHandle h) {
  SlotScope s(kClose);
  return Native().closeDevice(h);
}
int WGetState(tavro::PortHandle h, tavro::CommState* st) {
  SlotScope s(kGetState);
  return Native().getCommState(h, st);
}
int WSetState(tavro::PortHandle h, const tavro::CommState* st) {
  SlotScope s(kSetState);
  const std::uint32_t rate = deviceRate.load();
  // A null state or no override passes straight through; otherwise a copy carries the override,
  // e.g. a request for 9600 after SetDeviceRate(115200) reaches the native call as 115200, and the
  // caller's record is left unchanged.
  if (!st || rate == 0) return Native().setCommState(h, st);
  tavro::CommState at = *st;
  at.baudRate = rate;
  return Native().setCommState(h, &at);
}
int WGetTimeouts(tavro::PortHandle h, tavro::CommTimeouts* t) {
  SlotScope s(kGetTimeouts);
  return Native().getCommTimeouts(h, t);
}
int WSetTimeouts(tavro::PortHandle h, const tavro::CommTimeouts* t) {
  SlotScope s(kSetTimeouts);
  return Native().setCommTimeouts(h, t);
}
int WSetup(tavro::PortHandle h, std::uint32_t in, std::uint32_t out) {
  SlotScope s(kSetup);
  return Native().setupComm(h, in, out);
}
int WClearError(tavro::PortHandle h, std::uint32_t* errors, std::uint32_t* inQueue) {
  SlotScope s(kClearError);
  return Native().clearCommError(h, errors, inQueue);
}
int WRead(tavro::PortHandle h, void* buffer, std::uint32_t count, std::uint32_t* got) {
  SlotScope s(kRead);
  return Native().readFile(h, buffer, count, got);
}
int WWrite(tavro::PortHandle h, const void* buffer, std::uint32_t count, std::uint32_t* put) {
  SlotScope s(kWrite);
  return Native().writeFile(h, buffer, count, put);
}
int WEscape(tavro::PortHandle h, int function) {
  int rc = 0;
  {
    // The scope ends before NoteRtsDrop, so the notification is not counted under the escape slot,
    // and the timestamp is taken only after the native call has returned.
    SlotScope s(kEscape);
    rc = Native().escapeCommFunction(h, function);
  }
  // A pty has no RTS line: tell the station when the line was released.
  if (function == tavro::kClrRts) NoteRtsDrop(NowNs());
  return rc;
}
int WDrain(tavro::PortHandle h, std::uint32_t maxMs) {
  SlotScope s(kEscape);
  return Native().drainOutput(h, maxMs);
}
int WLastError(tavro::PortHandle h) {
  return Native().lastError(h);
}
void WSleep(std::uint32_t ms) {
  SlotScope s(kSleep);
  Native().sleepMs(ms);
}
std::uint32_t WTick() {
  SlotScope s(kTick);
  return Native().tickMs();
}
void* WAllocate(std::size_t size) {
  SlotScope s(kAllocate);
  return Native().allocate(size);
}
void WRelease(void* block) {
  SlotScope s(kRelease);
  Native().release(block);
}
void* WOpenFile(const char* name) {
  SlotScope s(kOpenFile);
  return Native().openTextFile(name);
}
char* WReadLine(char* buffer, int size, void* file) {
  SlotScope s(kReadLine);
  return Native().readLine(buffer, size, file);
}
void WCloseFile(void* file) {
  SlotScope s(kCloseFile);
  Native().closeTextFile(file);
}

}  // namespace

void SetDeviceRate(std::uint32_t baud) {
  deviceRate.store(baud);
}

// The table the benchmarks install with tavro::setPlatform; each field points to a wrapper over
// the native function of the same name.
const tavro::Platform kCountingPlatform = {
    .openDevice = WOpen,
    .closeDevice = WClose,
    .getCommState = WGetState,
    .setCommState = WSetState,
    .getCommTimeouts = WGetTimeouts,
    .setCommTimeouts = WSetTimeouts,
    .setupComm = WSetup,
    .clearCommError = WClearError,
    .readFile = WRead,
    .writeFile = WWrite,
    .escapeCommFunction = WEscape,
    .drainOutput = WDrain,
    .lastError = WLastError,
    .sleepMs = WSleep,
    .tickMs = WTick,
    .allocate = WAllocate,
    .release = WRelease,
    .openTextFile = WOpenFile,
    .readLine = WReadLine,
    .closeTextFile = WCloseFile,
};

}  // namespace bench
