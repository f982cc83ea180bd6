// The Win32 platform: kernel32 serial calls, one to one, except that reads
// take what is known to have arrived in one call and keep what the caller did
// not ask for yet (win32_input.h).
//
// A HANDLE travels as its numeric value; INVALID_HANDLE_VALUE is
// kInvalidHandle. The records map field by field onto DCB and COMMTIMEOUTS.
// Every slot refuses 0 and kInvalidHandle without calling the system:
// INVALID_HANDLE_VALUE is also the pseudo-handle of the current process.
#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/crt_slots.h"
#include "platform/platform.h"
#include "platform/win32_input.h"

namespace tavro {
namespace {

static_assert(sizeof(PortHandle) == sizeof(HANDLE), "a handle fits a PortHandle");

bool usable(PortHandle h) {
  return h != 0 && h != kInvalidHandle;
}

HANDLE toHandle(PortHandle h) {
  return reinterpret_cast<HANDLE>(h);
}

// Why the last failed call of this thread failed (GetLastError), for
// lastError: the system keeps one last error per thread, not per handle.
thread_local DWORD lastFailure = 0;

// ---- Buffered input ----------------------------------------------------------------

// Handles buffered at once; a port opened beyond that reads one to one.
constexpr int kBufferedPorts = 64;

// The table's lock. An SRW lock needs no setup and no teardown, which suits
// a table that lives as long as the DLL.
class SrwLock {
 public:
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

bool deviceStatus(PortHandle h, std::uint32_t* errors, std::uint32_t* waiting) {
  DWORD flags = 0;
  COMSTAT status{};
  if (!ClearCommError(toHandle(h), &flags, &status)) return false;
  *errors = flags;
  *waiting = status.cbInQue;
  return true;
}

bool deviceRead(PortHandle h, void* into, std::uint32_t count, std::uint32_t* got) {
  DWORD n = 0;
  if (!ReadFile(toHandle(h), into, count, &n, nullptr)) {
    lastFailure = GetLastError();
    *got = 0;
    return false;
  }
  *got = n;
  return true;
}

constinit InputTable<SrwLock, kBufferedPorts> inputs{InputCalls{deviceStatus, deviceRead}};

// ---- The table's functions -------------------------------------------------------

PortHandle w32Open(const char* name) {
  if (!name || !*name) {
    lastFailure = ERROR_FILE_NOT_FOUND;
    return kInvalidHandle;
  }
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) {
    lastFailure = GetLastError();
    return kInvalidHandle;
  }
  const auto port = reinterpret_cast<PortHandle>(h);
  (void)inputs.add(port);
  return port;
}

// The handle's buffer goes first: once CloseHandle has run, the system may
// give its value to the next port opened.
int w32Close(PortHandle h) {
  if (!usable(h)) return 0;
  inputs.remove(h);
  return CloseHandle(toHandle(h)) ? 1 : 0;
}

int w32GetState(PortHandle h, CommState* s) {
  if (!usable(h) || !s) return 0;
  DCB dcb{};
  dcb.DCBlength = s->dcbLength;
  if (!GetCommState(toHandle(h), &dcb)) return 0;
  s->dcbLength = dcb.DCBlength;
  s->baudRate = dcb.BaudRate;
  s->fBinary = static_cast<std::uint8_t>(dcb.fBinary);
  s->fParity = static_cast<std::uint8_t>(dcb.fParity);
  s->fOutxCtsFlow = static_cast<std::uint8_t>(dcb.fOutxCtsFlow);
  s->fOutxDsrFlow = static_cast<std::uint8_t>(dcb.fOutxDsrFlow);
  s->fDtrControl = static_cast<std::uint8_t>(dcb.fDtrControl);
  s->fDsrSensitivity = static_cast<std::uint8_t>(dcb.fDsrSensitivity);
  s->fTXContinueOnXoff = static_cast<std::uint8_t>(dcb.fTXContinueOnXoff);
  s->fOutX = static_cast<std::uint8_t>(dcb.fOutX);
  s->fInX = static_cast<std::uint8_t>(dcb.fInX);
  s->fErrorChar = static_cast<std::uint8_t>(dcb.fErrorChar);
  s->fNull = static_cast<std::uint8_t>(dcb.fNull);
  s->fRtsControl = static_cast<std::uint8_t>(dcb.fRtsControl);
  s->fAbortOnError = static_cast<std::uint8_t>(dcb.fAbortOnError);
  s->xonLim = dcb.XonLim;
  s->xoffLim = dcb.XoffLim;
  s->byteSize = dcb.ByteSize;
  s->parity = dcb.Parity;
  s->stopBits = dcb.StopBits;
  s->xonChar = dcb.XonChar;
  s->xoffChar = dcb.XoffChar;
  s->errorChar = dcb.ErrorChar;
  s->eofChar = dcb.EofChar;
  s->evtChar = dcb.EvtChar;
  return 1;
}

int w32SetState(PortHandle h, const CommState* s) {
  if (!usable(h) || !s) return 0;
  // One-bit and two-bit fields take the low bits of our bytes.
  DCB dcb{};
  dcb.DCBlength = s->dcbLength;
  dcb.BaudRate = s->baudRate;
  dcb.fBinary = s->fBinary & 1u;
  dcb.fParity = s->fParity & 1u;
  dcb.fOutxCtsFlow = s->fOutxCtsFlow & 1u;
  dcb.fOutxDsrFlow = s->fOutxDsrFlow & 1u;
  dcb.fDtrControl = s->fDtrControl & 3u;
  dcb.fDsrSensitivity = s->fDsrSensitivity & 1u;
  dcb.fTXContinueOnXoff = s->fTXContinueOnXoff & 1u;
  dcb.fOutX = s->fOutX & 1u;
  dcb.fInX = s->fInX & 1u;
  dcb.fErrorChar = s->fErrorChar & 1u;
  dcb.fNull = s->fNull & 1u;
  dcb.fRtsControl = s->fRtsControl & 3u;
  dcb.fAbortOnError = s->fAbortOnError & 1u;
  dcb.XonLim = s->xonLim;
  dcb.XoffLim = s->xoffLim;
  dcb.ByteSize = s->byteSize;
  dcb.Parity = s->parity;
  dcb.StopBits = s->stopBits;
  dcb.XonChar = s->xonChar;
  dcb.XoffChar = s->xoffChar;
  dcb.ErrorChar = s->errorChar;
  dcb.EofChar = s->eofChar;
  dcb.EvtChar = s->evtChar;
  return SetCommState(toHandle(h), &dcb) ? 1 : 0;
}

int w32GetTimeouts(PortHandle h, CommTimeouts* t) {
  if (!usable(h) || !t) return 0;
  COMMTIMEOUTS ct{};
  if (!GetCommTimeouts(toHandle(h), &ct)) return 0;
  t->readIntervalTimeout = ct.ReadIntervalTimeout;
  t->readTotalTimeoutMultiplier = ct.ReadTotalTimeoutMultiplier;
  t->readTotalTimeoutConstant = ct.ReadTotalTimeoutConstant;
  t->writeTotalTimeoutMultiplier = ct.WriteTotalTimeoutMultiplier;
  t->writeTotalTimeoutConstant = ct.WriteTotalTimeoutConstant;
  return 1;
}

int w32SetTimeouts(PortHandle h, const CommTimeouts* t) {
  if (!usable(h) || !t) return 0;
  COMMTIMEOUTS ct{};
  ct.ReadIntervalTimeout = t->readIntervalTimeout;
  ct.ReadTotalTimeoutMultiplier = t->readTotalTimeoutMultiplier;
  ct.ReadTotalTimeoutConstant = t->readTotalTimeoutConstant;
  ct.WriteTotalTimeoutMultiplier = t->writeTotalTimeoutMultiplier;
  ct.WriteTotalTimeoutConstant = t->writeTotalTimeoutConstant;
  return SetCommTimeouts(toHandle(h), &ct) ? 1 : 0;
}

int w32Setup(PortHandle h, std::uint32_t inQueue, std::uint32_t outQueue) {
  return usable(h) && SetupComm(toHandle(h), inQueue, outQueue) ? 1 : 0;
}

// Also reports the errors latched since the last call, and counts the
// buffered bytes as waiting.
int w32ClearError(PortHandle h, std::uint32_t* errors, std::uint32_t* inQueue) {
  if (!usable(h)) return 0;
  return inputs.clearError(h, errors, inQueue) ? 1 : 0;
}

// Buffered bytes first; then at most one ReadFile (see win32_input.h).
int w32Read(PortHandle h, void* buffer, std::uint32_t count, std::uint32_t* got) {
  if (got) *got = 0;
  if (!usable(h) || (!buffer && count)) return 0;
  std::uint32_t n = 0;
  if (!inputs.read(h, static_cast<unsigned char*>(buffer), count, &n)) return 0;
  if (got) *got = n;
  return 1;
}

int w32Write(PortHandle h, const void* buffer, std::uint32_t count, std::uint32_t* put) {
  if (put) *put = 0;
  if (!usable(h) || (!buffer && count)) return 0;
  DWORD n = 0;
  if (!WriteFile(toHandle(h), buffer, count, &n, nullptr)) {
    lastFailure = GetLastError();
    return 0;
  }
  if (put) *put = n;
  return 1;
}

int w32Escape(PortHandle h, int function) {
  if (!usable(h)) return 0;
  DWORD code;
  switch (function) {
    case kSetRts:
      code = SETRTS;
      break;
    case kClrRts:
      code = CLRRTS;
      break;
    default:
      return 0;
  }
  return EscapeCommFunction(toHandle(h), code) ? 1 : 0;
}

// Polls the output queue count until it is empty, sleeping about as long as
// the bytes still queued need on the line (at least 1 ms).
int w32Drain(PortHandle h, std::uint32_t maxMs) {
  if (!usable(h)) return 0;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  const DWORD rate = GetCommState(toHandle(h), &dcb) && dcb.BaudRate ? dcb.BaudRate : 9600;
  const DWORD start = GetTickCount();
  for (;;) {
    DWORD flags = 0;
    COMSTAT status{};
    // This also clears the error flags in the device: they are latched for
    // clearCommError, and the count of waiting bytes is noted for reads.
    if (!ClearCommError(toHandle(h), &flags, &status)) return 0;
    inputs.noteStatus(h, flags, status.cbInQue);
    if (status.cbOutQue == 0) return 1;
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= maxMs) return 0;
    DWORD nap = static_cast<DWORD>(status.cbOutQue * 11000ull / rate);
    if (nap < 1) nap = 1;
    if (nap > maxMs - elapsed) nap = maxMs - elapsed;
    Sleep(nap);
  }
}

int w32LastError(PortHandle) {
  return static_cast<int>(lastFailure);
}

void w32Sleep(std::uint32_t ms) {
  Sleep(ms);
}

// Milliseconds from the performance counter. GetTickCount counts in
// milliseconds but moves in steps of the system timer (about 16 ms), so a
// 20 ms inter-frame gap would often read as 16 ms and be slept twice.
std::uint32_t w32Tick() {
  static const std::int64_t frequency = [] {
    LARGE_INTEGER f;
    return QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? f.QuadPart : 0;
  }();
  if (frequency == 0) return GetTickCount();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const std::int64_t c = now.QuadPart;
  // Split so that c * 1000 cannot overflow however long the machine runs.
  return static_cast<std::uint32_t>((c / frequency) * 1000 + (c % frequency) * 1000 / frequency);
}

}  // namespace

const Platform kNativePlatform = {
    .openDevice = w32Open,
    .closeDevice = w32Close,
    .getCommState = w32GetState,
    .setCommState = w32SetState,
    .getCommTimeouts = w32GetTimeouts,
    .setCommTimeouts = w32SetTimeouts,
    .setupComm = w32Setup,
    .clearCommError = w32ClearError,
    .readFile = w32Read,
    .writeFile = w32Write,
    .escapeCommFunction = w32Escape,
    .drainOutput = w32Drain,
    .lastError = w32LastError,
    .sleepMs = w32Sleep,
    .tickMs = w32Tick,
    .allocate = crtAllocate,
    .release = crtRelease,
    // Text mode: the C runtime turns CR LF into one newline.
    .openTextFile = crtOpenTextFile,
    .readLine = crtReadLine,
    .closeTextFile = crtCloseTextFile,
};

}  // namespace tavro

#endif
