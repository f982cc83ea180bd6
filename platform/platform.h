// The driver's only path to the operating system.
//
// Every serial call, the RTS line, sleeping, the clock, the heap and the
// reading of the initialisation file go through one table of functions. The
// slots are shaped after the Win32 serial API the driver was designed
// against; each implementation maps our own records onto its system:
//   - win32_platform.cpp: kernel32 directly;
//   - posix_platform.cpp: termios, with Win32 read-timeout semantics;
//   - double_platform.cpp: a scripted line with a virtual clock, for tests.
// The two native tables take their heap and text-file slots from the C
// runtime (crt_slots.cpp).
#ifndef TAVRO_PLATFORM_PLATFORM_H
#define TAVRO_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>

namespace tavro {

// A handle of an open device. 0 is never a valid handle; kInvalidHandle is
// what a failed open returns.
using PortHandle = std::uintptr_t;
inline constexpr PortHandle kInvalidHandle = ~PortHandle{0};

// DTR and RTS control modes (the values of the Win32 DCB).
enum : std::uint8_t { kDtrDisable = 0, kDtrEnable = 1, kDtrHandshake = 2 };
enum : std::uint8_t { kRtsDisable = 0, kRtsEnable = 1, kRtsHandshake = 2, kRtsToggle = 3 };

// escapeCommFunction codes.
enum : int { kSetRts = 3, kClrRts = 4 };

// Error flags that clearCommError reports (the values of the Win32 CE_*
// flags): input lost because the port's queue or the receiver overflowed,
// a byte received with a parity or framing error, a break on the line.
enum : std::uint32_t {
  kCeRxOver = 0x0001,
  kCeOverrun = 0x0002,
  kCeRxParity = 0x0004,
  kCeFrame = 0x0008,
  kCeBreak = 0x0010,
};

// The device control block: line settings and control options.
struct CommState {
  std::uint32_t dcbLength;  // 28 in the Win32 record
  std::uint32_t baudRate;
  std::uint8_t fBinary;
  std::uint8_t fParity;
  std::uint8_t fOutxCtsFlow;
  std::uint8_t fOutxDsrFlow;
  std::uint8_t fDtrControl;  // kDtr*
  std::uint8_t fDsrSensitivity;
  std::uint8_t fTXContinueOnXoff;
  std::uint8_t fOutX;
  std::uint8_t fInX;
  std::uint8_t fErrorChar;
  std::uint8_t fNull;
  std::uint8_t fRtsControl;  // kRts*
  std::uint8_t fAbortOnError;
  std::uint16_t xonLim;
  std::uint16_t xoffLim;
  std::uint8_t byteSize;  // data bits, 5..8
  std::uint8_t parity;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  std::uint8_t stopBits;  // 0 one, 1 one and a half, 2 two
  char xonChar;
  char xoffChar;
  char errorChar;
  char eofChar;
  char evtChar;
};

// Read and write timeouts in milliseconds. With readIntervalTimeout and
// readTotalTimeoutMultiplier 0, a read ends when the requested count has
// arrived or when readTotalTimeoutConstant has elapsed since it began, and
// then succeeds with what arrived. With all read values 0 a read waits for
// the whole count.
struct CommTimeouts {
  std::uint32_t readIntervalTimeout;
  std::uint32_t readTotalTimeoutMultiplier;
  std::uint32_t readTotalTimeoutConstant;
  std::uint32_t writeTotalTimeoutMultiplier;
  std::uint32_t writeTotalTimeoutConstant;
};

// Functions returning int report success as nonzero, failure as 0, unless
// said otherwise.
struct Platform {
  // Opens a device for exclusive read/write use. Returns kInvalidHandle when
  // it cannot be opened (missing, busy, not permitted); never 0.
  PortHandle (*openDevice)(const char* name);
  // Closes a handle that openDevice returned.
  int (*closeDevice)(PortHandle h);
  // Reads the current line settings.
  int (*getCommState)(PortHandle h, CommState* state);
  // Applies line settings; fails (0) when the device cannot express them.
  int (*setCommState)(PortHandle h, const CommState* state);
  int (*getCommTimeouts)(PortHandle h, CommTimeouts* timeouts);
  int (*setCommTimeouts)(PortHandle h, const CommTimeouts* timeouts);
  // Recommends queue sizes; may do nothing.
  int (*setupComm)(PortHandle h, std::uint32_t inQueue, std::uint32_t outQueue);
  // Clears the device's error state; reports its error flags (kCe*, every
  // error since the previous call) and the number of bytes waiting in the
  // input queue. Either pointer may be null. A byte received with a parity or
  // framing error is reported here; whether it is also delivered by readFile
  // is the platform's choice.
  int (*clearCommError)(PortHandle h, std::uint32_t* errors, std::uint32_t* inQueue);
  // Synchronous read of up to count bytes under the timeouts above; *got is
  // the number delivered (possibly 0 on a timeout, which is still success).
  int (*readFile)(PortHandle h, void* buffer, std::uint32_t count, std::uint32_t* got);
  // Synchronous write; *put is the number of bytes handed over.
  int (*writeFile)(PortHandle h, const void* buffer, std::uint32_t count, std::uint32_t* put);
  // kSetRts / kClrRts. Returns 1 on success.
  int (*escapeCommFunction)(PortHandle h, int function);
  // Waits until every byte written has left the port's output queue, or at
  // most maxMs. Returns 1 when the queue is known to be empty, 0 when the
  // time ran out or the device cannot tell. The last byte may still be in the
  // transmitter's shift register when it returns.
  int (*drainOutput)(PortHandle h, std::uint32_t maxMs);
  // Why a call failed: the system's error number (errno on POSIX,
  // GetLastError() on Windows) of the last failed call on h; with
  // kInvalidHandle, of the last openDevice that failed on this thread, so
  // that a caller can tell a missing device (ENOENT) from a busy one (EBUSY)
  // or one it may not use (EACCES). 0 when nothing failed.
  int (*lastError)(PortHandle h);
  void (*sleepMs)(std::uint32_t ms);
  // A millisecond counter; only differences are meaningful.
  std::uint32_t (*tickMs)();
  // Heap: allocate returns null on failure; release accepts what allocate gave.
  void* (*allocate)(std::size_t size);
  void (*release)(void* block);
  // Text files, for the initialisation file: opened for reading in text mode
  // (a CR LF line end reads as one newline) from the current directory.
  void* (*openTextFile)(const char* name);
  // fgets semantics: at most size - 1 characters, the newline kept when it
  // fits; null at the end of the file or on a read error.
  char* (*readLine)(char* buffer, int size, void* file);
  void (*closeTextFile)(void* file);
};

// The operating system's own table (Win32 or POSIX, chosen by the build).
extern const Platform kNativePlatform;

// The table in use. Tests install the double with setPlatform; null puts the
// native table back.
const Platform& platform();
void setPlatform(const Platform* table);

}  // namespace tavro

#endif
