// The POSIX platform: serial devices through termios, behaving like the Win32
// comm handles the driver was designed against.
//
// - Exclusive use: a device is locked with flock() for as long as a handle
//   is open, so a second open fails in this process and in any other, root
//   included; a terminal is also marked TIOCEXCL, which keeps out programs
//   that do not lock (except root's). A terminal found marked is refused
//   while another process holds it, and taken over when nobody does (the
//   mark of a process that was killed). The null device is never locked, so
//   several channels can run on "NUL".
// - A terminal is put into raw mode when it is opened (no echo, no line
//   editing, no character translation, VMIN = VTIME = 0): a Win32 comm handle
//   has no line discipline. With parity, the terminal marks the bytes
//   received with an error; reads drop them and clearCommError reports them
//   (see posix_marks.h).
// - Reads follow the Win32 timeout rules on one monotonic deadline; writes
//   hand over every byte (see readFile and writeFile).
// - Line settings go through termios; on Linux a rate without a B code is
//   set with termios2 (BOTHER). setCommState reads the result back and fails
//   when the device did not take the rate or the character format, as a
//   Win32 driver refuses what its hardware cannot do. Settings that termios
//   has no notion of (limits, error and event characters, DSR options, ...)
//   are kept per handle, so that getCommState returns what setCommState was
//   given; so is the character format of a line without a wire (a
//   pseudo-terminal, which has no modem-control lines either).
//
// Handles are numbers from a counter, never reused while the process runs:
// a handle that was closed, or never given out, fails every call cleanly.
//
// Each handle keeps a small input buffer: a read is served from it, and
// when it needs more it takes everything that has arrived in one system
// call. The driver asks for one byte at a time where its logic does; those
// reads cost no system call while the buffer has bytes.
//
// No lock is held across a system call that can block. The table lock
// guards only which slot holds which handle and how many calls are using
// it; each handle's own lock guards its settings, error state and buffer,
// and is held only around memory and non-blocking calls (read() and
// FIONREAD on a descriptor opened O_NONBLOCK, TIOCGICOUNT). The calls that
// can wait (open, termios and modem-line ioctls, which on a USB adapter
// are control transfers that a wedged device holds for seconds; poll,
// nanosleep, the drain) run with no lock, so one channel's port never
// holds up another's. A handle closed while another thread's call is still
// using it is released by that call when it ends.
//
// This file holds the table of open handles and the table's functions; the
// rest of the platform is beside it:
//   posix_names.cpp     port names to device paths;
//   posix_termios.cpp   termios and termios2, raw mode, rate and format;
//   posix_time.cpp      the monotonic clock and the deadline arithmetic;
//   posix_marks.cpp     bytes the terminal marked with an error;
//   posix_holders.cpp   which processes hold a device;
//   crt_slots.cpp       the heap and text-file slots, shared with Win32.
#if !defined(_WIN32)

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/crt_slots.h"
#include "platform/platform.h"
#include "platform/posix_holders.h"
#include "platform/posix_marks.h"
#include "platform/posix_names.h"
#include "platform/posix_termios.h"
#include "platform/posix_time.h"

// Line error counters of a real serial port (not of a pseudo-terminal).
#if defined(__linux__) && defined(TIOCGICOUNT)
#include <linux/serial.h>
#define TAVRO_ICOUNT 1
#else
#define TAVRO_ICOUNT 0
#endif

namespace tavro {

namespace {

// ---- Open handles ---------------------------------------------------------------

// What arrives on a line is taken from the system in blocks of up to this
// many bytes: the longest answer of a station, stuffed, fits twice.
constexpr std::uint32_t kInputBuffer = 1024;

struct Port {
  // Guarded by tableLock.
  PortHandle id = 0;     // 0: no handle (a free slot, or one being closed)
  bool taken = false;    // the slot holds a descriptor
  int users = 0;         // calls under way on the handle
  bool closing = false;  // closed while in use: the last call releases it

  // Set when the handle is opened, fixed while it is open.
  int fd = -1;
  bool tty = false;
  bool excl = false;  // TIOCEXCL set by us, cleared again on close
  // A terminal without modem-control lines (a pseudo-terminal) has no wire:
  // its driver keeps only some of the character format (Linux forces 8 data
  // bits without parity), so the format given is kept here instead.
  bool virtualLine = false;
  // The null device or a plain file: what is written is gone at once.
  bool sink = false;

  // Guarded by lock.
  std::mutex lock;
  CommTimeouts timeouts{};
  CommState kept{};  // the last settings given, for fields termios lacks
  // Settings with parity: the terminal marks bytes received with an error,
  // reads unmark them and latch the errors here until clearCommError.
  bool marks = false;
  Unmarker unmark{};
  std::uint32_t errors = 0;
  int lastError = 0;  // errno of the last call on the handle that failed
#if TAVRO_ICOUNT
  // The device counts line errors: the counts clearCommError last saw.
  bool counters = false;
  serial_icounter_struct counted{};
#endif
  // When bytes last came in (nowNs): a reply is streaming in.
  std::uint64_t lastInputNs = 0;
  // Received bytes not yet read: in[inStart, inEnd), unmarked.
  std::uint32_t inStart = 0;
  std::uint32_t inEnd = 0;
  unsigned char in[kInputBuffer];

  std::uint32_t buffered() const { return inEnd - inStart; }
};

constexpr int kMaxPorts = 256;

std::mutex tableLock;
Port ports[kMaxPorts];
PortHandle lastId = 0;

// The slot of an open handle, or null. Call with tableLock held.
Port* findPort(PortHandle h) {
  if (h == 0 || h == kInvalidHandle) return nullptr;
  for (Port& p : ports)
    if (p.id == h) return &p;
  return nullptr;
}

// Gives the descriptor of a slot back to the system and frees the slot.
// Called by whoever ends the slot's last use, without the table lock.
void releaseSlot(Port& p) {
  const int fd = p.fd;
  const bool excl = p.excl;
  {
    std::lock_guard<std::mutex> guard(p.lock);
    p.timeouts = CommTimeouts{};
    p.kept = CommState{};
    p.marks = false;
    p.unmark = Unmarker{};
    p.errors = 0;
    p.lastError = 0;
#if TAVRO_ICOUNT
    p.counters = false;
#endif
    p.inStart = p.inEnd = 0;
  }
  if (excl) (void)ioctl(fd, TIOCNXCL);
  // On Linux and the BSDs the descriptor is released even when close() is
  // interrupted; retrying could close a descriptor opened meanwhile.
  (void)close(fd);
  std::lock_guard<std::mutex> guard(tableLock);
  p.fd = -1;
  p.tty = p.excl = p.virtualLine = p.sink = false;
  p.closing = false;
  p.taken = false;
}

// A call's use of an open handle: the slot stays the handle's (and its
// descriptor open) until the use ends, even when another thread closes the
// handle meanwhile.
class Use {
 public:
  explicit Use(PortHandle h) {
    std::lock_guard<std::mutex> guard(tableLock);
    port_ = findPort(h);
    if (port_) ++port_->users;
  }
  ~Use() {
    if (!port_) return;
    bool last = false;
    {
      std::lock_guard<std::mutex> guard(tableLock);
      last = --port_->users == 0 && port_->closing;
    }
    if (last) releaseSlot(*port_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  Port* operator->() const { return port_; }
  Port& operator*() const { return *port_; }
  explicit operator bool() const { return port_ != nullptr; }

 private:
  Port* port_;
};

// ---- Modem lines ------------------------------------------------------------------

// A terminal without modem-control lines (a pseudo-terminal) refuses these
// requests with ENOTTY or EINVAL; there is then nothing to drive.
bool noModemLines(int error) {
  return error == ENOTTY || error == EINVAL;
}

// Raises the lines in setBits and drops those in clearBits.
bool driveModemLines(int fd, int setBits, int clearBits) {
  if (setBits && ioctl(fd, TIOCMBIS, &setBits) != 0 && !noModemLines(errno)) return false;
  if (clearBits && ioctl(fd, TIOCMBIC, &clearBits) != 0 && !noModemLines(errno)) return false;
  return true;
}

// ---- Line error counters ------------------------------------------------------------

#if TAVRO_ICOUNT
// A real serial port counts the errors its receiver saw; overruns are known
// only from there, as the terminal marks no byte for them. Counting starts
// when parity is set, where errors are asked for: without parity no call
// costs a system call more. The counts are read from the driver's memory
// (TIOCGICOUNT never waits on the device).

// Where counting starts. Call with the port's lock held.
void startCounting(Port& p) {
  p.counters = ioctl(p.fd, TIOCGICOUNT, &p.counted) == 0;
}

// The kinds of error counted since the last call. Call with the port's lock
// held.
std::uint32_t countedErrors(Port& p) {
  if (!p.marks || !p.counters) return 0;
  serial_icounter_struct now{};
  if (ioctl(p.fd, TIOCGICOUNT, &now) != 0) return 0;
  std::uint32_t e = 0;
  if (now.overrun != p.counted.overrun) e |= kCeOverrun;
  if (now.buf_overrun != p.counted.buf_overrun) e |= kCeRxOver;
  if (now.frame != p.counted.frame) e |= kCeFrame;
  if (now.parity != p.counted.parity) e |= kCeRxParity;
  if (now.brk != p.counted.brk) e |= kCeBreak;
  p.counted = now;
  return e;
}
#else
void startCounting(Port&) {}
std::uint32_t countedErrors(Port&) {
  return 0;
}
#endif

// ---- The table's functions -------------------------------------------------------

bool isNullDevice(const struct stat& st) {
  struct stat null {};
  return S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         st.st_rdev == null.st_rdev;
}

// The settings a fresh handle reports before any setCommState.
CommState initialState(int fd, bool tty, bool& virtualLine) {
  CommState s{};
  s.dcbLength = 28;
  s.fBinary = 1;
  s.fDtrControl = kDtrEnable;
  s.fRtsControl = kRtsEnable;
  s.xonLim = 2048;
  s.xoffLim = 512;
  s.xonChar = 0x11;
  s.xoffChar = 0x13;
  s.byteSize = 8;
  virtualLine = false;
  if (tty) {
    Tio t{};
    if (getTio(fd, t)) decodeFormat(t, s);
    int lines = 0;
    if (ioctl(fd, TIOCMGET, &lines) == 0) {
      s.fDtrControl = (lines & TIOCM_DTR) ? kDtrEnable : kDtrDisable;
      s.fRtsControl = (lines & TIOCM_RTS) ? kRtsEnable : kRtsDisable;
    } else {
      virtualLine = noModemLines(errno);
    }
  }
  return s;
}

void closeFd(int fd) {
  // On Linux and the BSDs the descriptor is released even when close() is
  // interrupted; retrying could close a descriptor opened meanwhile.
  (void)close(fd);
}

// Why the last openDevice of this thread failed (errno), for lastError.
thread_local int lastOpenError = 0;

// Keeps why a call on h failed, where lastError can find it.
void noteError(Port& p, int error) {
  std::lock_guard<std::mutex> guard(p.lock);
  p.lastError = error != 0 ? error : EIO;
}

int posixLastError(PortHandle h) {
  if (h == kInvalidHandle) return lastOpenError;
  Use p(h);
  if (!p) return EBADF;
  std::lock_guard<std::mutex> guard(p->lock);
  return p->lastError;
}

// A failed open: its reason kept, the descriptor (if any) closed.
PortHandle failOpen(int error, int fd = -1) {
  if (fd >= 0) closeFd(fd);
  lastOpenError = error;
  return kInvalidHandle;
}

PortHandle posixOpen(const char* name) {
  lastOpenError = 0;
  char path[PATH_MAX];
  if (!posixDevicePath(name, path, sizeof path)) return failOpen(name && *name ? ENAMETOOLONG : ENOENT);

  int fd;
  do {
    fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failOpen(errno);

  struct stat st {};
  if (fstat(fd, &st) != 0) return failOpen(errno, fd);
  const bool tty = isatty(fd) == 1;
  const bool nullDevice = isNullDevice(st);

  if (!nullDevice) {
    int rc;
    do {
      rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    // Locked by another handle, in this process or another: busy.
    if (rc != 0) return failOpen(errno == EWOULDBLOCK ? EBUSY : errno, fd);
  }

  bool excl = false;
  if (tty) {
#ifdef TIOCGEXCL
    // Marked exclusive although the lock was free: by a program that does
    // not lock, busy even for root while it holds the device; or by a
    // process that ended without clearing the mark, which a terminal keeps
    // while it exists (a pseudo-terminal whose master stays open). That
    // mark is taken over as ours. Only a privileged open gets this far:
    // the system refuses anyone else with EBUSY.
    int already = 0;
    if (ioctl(fd, TIOCGEXCL, &already) == 0 && already && posixHeldElsewhere(st.st_rdev))
      return failOpen(EBUSY, fd);
#endif
    excl = ioctl(fd, TIOCEXCL) == 0;
    Tio t{};
    if (getTio(fd, t)) {
      makeRaw(t);
      t.c_iflag &= ~(IXON | IXOFF);
      (void)setTio(fd, t);
    }
  }

  bool virtualLine = false;
  const CommState initial = initialState(fd, tty, virtualLine);

  std::lock_guard<std::mutex> guard(tableLock);
  Port* slot = nullptr;
  for (Port& p : ports)
    if (!p.taken) {
      slot = &p;
      break;
    }
  if (!slot) {
    if (excl) (void)ioctl(fd, TIOCNXCL);
    return failOpen(EMFILE, fd);
  }
  do {
    ++lastId;
  } while (lastId == 0 || lastId == kInvalidHandle || findPort(lastId));
  // The slot is free: nobody else looks at its fields until it has an id.
  slot->taken = true;
  slot->fd = fd;
  slot->tty = tty;
  slot->excl = excl;
  slot->virtualLine = virtualLine;
  slot->sink = nullDevice || S_ISREG(st.st_mode);
  slot->kept = initial;
  slot->id = lastId;
  return slot->id;
}

// The handle is gone at once; its descriptor is closed now, or by the last
// call still using it when that ends.
int posixClose(PortHandle h) {
  Port* slot = nullptr;
  {
    std::lock_guard<std::mutex> guard(tableLock);
    slot = findPort(h);
    if (!slot) return 0;
    slot->id = 0;
    if (slot->users > 0) {
      slot->closing = true;
      return 1;
    }
  }
  releaseSlot(*slot);
  return 1;
}

int posixGetState(PortHandle h, CommState* state) {
  if (!state) return 0;
  Use p(h);
  if (!p || !p->tty) return 0;
  Tio t{};
  if (!getTio(p->fd, t)) return 0;

  CommState s;
  {
    std::lock_guard<std::mutex> guard(p->lock);
    s = p->kept;
  }
  if (p->virtualLine)
    s.baudRate = tioRate(t);
  else
    decodeFormat(t, s);
  s.fOutX = (t.c_iflag & IXON) ? 1 : 0;
  s.fInX = (t.c_iflag & IXOFF) ? 1 : 0;
  s.xonChar = static_cast<char>(t.c_cc[VSTART]);
  s.xoffChar = static_cast<char>(t.c_cc[VSTOP]);
  if (CRTSCTS && (t.c_cflag & CRTSCTS)) {
    // Hardware flow control set by someone else: report it.
    if (!s.fOutxCtsFlow && s.fRtsControl != kRtsHandshake) {
      s.fOutxCtsFlow = 1;
      s.fRtsControl = kRtsHandshake;
    }
  } else {
    s.fOutxCtsFlow = 0;
    if (s.fRtsControl == kRtsHandshake) s.fRtsControl = kRtsEnable;
  }
  *state = s;
  return 1;
}

// Rates within 2% of each other drive the same line.
bool sameRate(std::uint32_t wanted, std::uint32_t actual) {
  const std::uint64_t diff = wanted > actual ? wanted - actual : actual - wanted;
  return diff * 50 <= wanted;
}

int posixSetState(PortHandle h, const CommState* state) {
  if (!state) return 0;
  const CommState& s = *state;
  tcflag_t size;
  switch (s.byteSize) {
    case 5:
      size = CS5;
      break;
    case 6:
      size = CS6;
      break;
    case 7:
      size = CS7;
      break;
    case 8:
      size = CS8;
      break;
    default:
      return 0;
  }
  tcflag_t parity;
  switch (s.parity) {
    case 0:
      parity = 0;
      break;
    case 1:
      parity = PARENB | PARODD;
      break;
    case 2:
      parity = PARENB;
      break;
    case 3:
      parity = PARENB | PARODD | CMSPAR;
      break;
    case 4:
      parity = PARENB | CMSPAR;
      break;
    default:
      return 0;
  }
  if (s.parity >= 3 && !CMSPAR) return 0;            // no mark or space parity here
  if (s.stopBits != 0 && s.stopBits != 2) return 0;  // one and a half: not on termios
  // A rate of 0 would hang the line up.
  if (s.baudRate == 0) return 0;
  if (s.fDtrControl > kDtrHandshake || s.fRtsControl > kRtsToggle) return 0;
  const bool ctsFlow = s.fOutxCtsFlow || s.fRtsControl == kRtsHandshake;
  if (ctsFlow && !CRTSCTS) return 0;

  // termios and the modem lines may wait on the device: no lock is held.
  Use p(h);
  if (!p || !p->tty) return 0;
  Tio old{};
  if (!getTio(p->fd, old)) return 0;

  Tio t = old;
  makeRaw(t);
  const tcflag_t format = size | parity | (s.stopBits == 2 ? CSTOPB : 0) | (ctsFlow ? CRTSCTS : 0);
  t.c_cflag = (t.c_cflag & ~kFormatBits) | format;
  t.c_iflag &= ~(IXON | IXOFF);
  if (s.fOutX) t.c_iflag |= IXON;
  if (s.fInX) t.c_iflag |= IXOFF;
  if (parity) {
    // Mark the bytes received with a parity or framing error, and a break
    // (IGNBRK and BRKINT stay off: no signal), rather than pass them on as
    // if they were good; reads unmark them.
    t.c_iflag |= INPCK | PARMRK;
    t.c_iflag &= ~IGNPAR;
  }
  t.c_cc[VSTART] = static_cast<cc_t>(s.xonChar);
  t.c_cc[VSTOP] = static_cast<cc_t>(s.xoffChar);
  if (!setTioRate(t, s.baudRate) || !setTio(p->fd, t)) {
    (void)setTio(p->fd, old);
    return 0;
  }

  // The call succeeds when any part of the request could be applied: read
  // back and insist on the rate, and on the format where there is a wire.
  Tio now{};
  if (!getTio(p->fd, now) || !sameRate(s.baudRate, tioRate(now)) ||
      (!p->virtualLine && (now.c_cflag & kFormatBits) != format)) {
    (void)setTio(p->fd, old);
    return 0;
  }

  int raise = 0;
  int drop = 0;
  (s.fDtrControl == kDtrDisable ? drop : raise) |= TIOCM_DTR;
  if (s.fRtsControl == kRtsEnable)
    raise |= TIOCM_RTS;
  else if (s.fRtsControl != kRtsHandshake)
    drop |= TIOCM_RTS;  // off, or keyed by the driver around each frame
  if (!driveModemLines(p->fd, raise, drop)) {
    (void)setTio(p->fd, old);
    return 0;
  }
  std::lock_guard<std::mutex> guard(p->lock);
  p->kept = s;
  const bool marks = (now.c_iflag & PARMRK) != 0;
  // The start of a sequence left from marking that has been switched off
  // ends differently now: dropped.
  if (!marks) p->unmark = Unmarker{};
  if (marks && !p->marks) startCounting(*p);
  p->marks = marks;
  return 1;
}

int posixGetTimeouts(PortHandle h, CommTimeouts* timeouts) {
  if (!timeouts) return 0;
  Use p(h);
  if (!p) return 0;
  std::lock_guard<std::mutex> guard(p->lock);
  *timeouts = p->timeouts;
  return 1;
}

int posixSetTimeouts(PortHandle h, const CommTimeouts* timeouts) {
  if (!timeouts) return 0;
  Use p(h);
  if (!p) return 0;
  std::lock_guard<std::mutex> guard(p->lock);
  p->timeouts = *timeouts;
  return 1;
}

int posixSetup(PortHandle h, std::uint32_t, std::uint32_t) {
  Use p(h);
  return p ? 1 : 0;
}

// Reports the errors that reads latched and those the device counted since
// the last call, and counts the buffered bytes as waiting input. A call
// that asks for neither the errors nor the queue (Send makes one after every
// write) costs a terminal no system call, unless the device counts its
// errors (a real port, with parity).
int posixClearError(PortHandle h, std::uint32_t* errors, std::uint32_t* inQueue) {
  Use p(h);
  if (!p) return 0;
  std::lock_guard<std::mutex> guard(p->lock);
  std::uint32_t waiting = 0;
  if (inQueue || !p->tty) {
    int n = 0;
    if (ioctl(p->fd, FIONREAD, &n) != 0) return 0;
    // Bytes of a marking sequence held back count as waiting.
    waiting = (n > 0 ? static_cast<std::uint32_t>(n) : 0) + p->unmark.held + p->buffered();
  }
  const std::uint32_t latched = p->errors | countedErrors(*p);
  p->errors = 0;
  if (errors) *errors = latched;
  if (inQueue) *inQueue = waiting;
  return 1;
}

constexpr std::uint32_t kMaxDword = 0xFFFFFFFFu;
// What a reader may lose between two reads of one reply (its own work, a
// scheduler's tick) and still count the reply as streaming in.
constexpr std::uint64_t kStreamSlackNs = 1000000;

// Moves up to count buffered bytes to out; returns how many. Call with the
// port's lock held.
std::uint32_t takeBuffered(Port& p, unsigned char* out, std::uint32_t count) {
  std::uint32_t k = p.buffered();
  if (k > count) k = count;
  if (k == 0) return 0;
  std::memcpy(out, p.in + p.inStart, k);
  p.inStart += k;
  if (p.inStart == p.inEnd) p.inStart = p.inEnd = 0;
  return k;
}

// What one look at the descriptor found.
enum class Fill { kBytes, kNothing, kEnd, kFailed };

// Takes everything that has arrived (up to the buffer's size) in one read of
// the non-blocking descriptor, unmarked, into the buffer when it is empty.
// full tells that the read filled the whole buffer: more may be waiting.
// (Marks may leave nothing of what was read.)
//
// at gets when the bytes came in: now, or arrivedBy when that is earlier (a
// read after a sleep that overslept: the bytes were there when it was due
// to end, and what follows comes at the line's pace from then on).
Fill fillBuffer(Port& p, bool& full, std::uint64_t arrivedBy, std::uint64_t& at, int& error) {
  std::lock_guard<std::mutex> guard(p.lock);
  full = false;
  if (p.buffered() != 0) return Fill::kBytes;  // another call on the handle filled it
  const ssize_t r = read(p.fd, p.in, sizeof p.in);
  if (r > 0) {
    full = static_cast<std::size_t>(r) == sizeof p.in;
    auto n = static_cast<std::uint32_t>(r);
    if (p.marks) n = p.unmark.take(p.in, n, p.errors);
    p.inStart = 0;
    p.inEnd = n;
    if (n == 0) return Fill::kNothing;
    const std::uint64_t now = nowNs();
    at = p.lastInputNs = arrivedBy != 0 && arrivedBy < now ? arrivedBy : now;
    return Fill::kBytes;
  }
  if (r == 0) return p.tty ? Fill::kNothing : Fill::kEnd;  // end of a file
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Fill::kNothing;
  error = errno;
  return Fill::kFailed;
}

// Sleeps for rest from the instant from; returns when that ends (when the
// bytes waited for are due: the sleep itself may end some time later).
std::uint64_t sleepFor(std::uint64_t from, std::uint64_t rest) {
  timespec nap{static_cast<time_t>(rest / 1000000000u), static_cast<long>(rest % 1000000000u)};
  nanosleep(&nap, nullptr);
  return from + rest;
}

// Reads under the Win32 rules:
// - interval MAXDWORD with both totals 0: return at once with what is there;
// - interval and multiplier MAXDWORD, constant between: return as soon as a
//   byte is there, or after the constant with nothing;
// - otherwise the read ends when count bytes have arrived, when multiplier x
//   count + constant ms have passed since it began (no limit when both are
//   0), or, once a byte has come, when no further byte comes within the
//   interval (no interval when 0).
// Bytes count as they are delivered: with marking, those of a marking
// sequence and the bytes it drops do not.
// The end is success with whatever arrived, possibly nothing. A descriptor
// error, or a line that was hung up (a pseudo-terminal whose master closed)
// with nothing read, is a failure.
int posixRead(PortHandle h, void* buffer, std::uint32_t count, std::uint32_t* got) {
  if (got) *got = 0;
  Use p(h);
  if (!p) return 0;
  if (count == 0) return 1;
  if (!buffer) return 0;
  auto* out = static_cast<unsigned char*>(buffer);

  CommTimeouts t;
  std::uint64_t byteNs;
  std::uint64_t lastInput;  // when bytes last came in
  std::uint32_t n;
  {
    std::lock_guard<std::mutex> guard(p->lock);
    t = p->timeouts;
    byteNs = byteTimeNs(p->kept);
    lastInput = p->lastInputNs;
    n = takeBuffered(*p, out, count);
  }
  const bool immediate = t.readIntervalTimeout == kMaxDword && t.readTotalTimeoutMultiplier == 0 &&
                         t.readTotalTimeoutConstant == 0;
  const bool anyByte = t.readIntervalTimeout == kMaxDword &&
                       t.readTotalTimeoutMultiplier == kMaxDword &&
                       t.readTotalTimeoutConstant != 0 && t.readTotalTimeoutConstant != kMaxDword;
  if (n == count || (anyByte && n > 0)) {
    if (got) *got = n;
    return 1;
  }
  const std::uint64_t totalMs =
      anyByte ? t.readTotalTimeoutConstant
              : std::uint64_t{t.readTotalTimeoutMultiplier} * count + t.readTotalTimeoutConstant;
  const std::uint64_t intervalNs =
      (t.readIntervalTimeout == 0 || t.readIntervalTimeout == kMaxDword)
          ? 0
          : msToNs(t.readIntervalTimeout);
  const std::uint64_t start = nowNs();
  const std::uint64_t deadline = immediate ? start : totalMs ? start + msToNs(totalMs) : kNever;

  std::uint64_t lastByte = n > 0 ? start : 0;
  // Bytes came in a moment ago (lastInput), so a reply is under way: the
  // next ones are on the wire already.
  bool streaming = lastInput != 0 && start - lastInput < 2 * byteNs + kStreamSlackNs;
  bool hungUp = false;
  bool failed = false;
  int error = 0;
  // Whether the descriptor is worth a read before waiting: a read that
  // returns at once always looks; one that may wait asks poll() first
  // (which answers at once when input is there), except after a nap that
  // let the rest of a reply come in.
  bool look = immediate;
  std::uint64_t napDue = 0;  // when the last sleep was due to end
  for (;;) {
    if (look) {
      bool full = false;
      const Fill f = fillBuffer(*p, full, napDue, lastInput, error);
      napDue = 0;
      if (f == Fill::kFailed) {
        failed = n == 0;
        break;
      }
      if (f == Fill::kEnd) break;
      if (f == Fill::kBytes) {
        {
          std::lock_guard<std::mutex> guard(p->lock);
          n += takeBuffered(*p, out + n, count - n);
        }
        if (n == count || (anyByte && n > 0)) break;
        if (intervalNs) lastByte = nowNs();
        streaming = true;
      } else {
        streaming = false;  // the line went quiet: wait on poll()
      }
      if (hungUp && f != Fill::kBytes && !full) {
        // Nothing left to read on a line that poll() reported hung up.
        failed = n == 0;
        error = EIO;
        break;
      }
      // A full buffer may have left more in the system: all that is there,
      // for a read that returns at once; for another, while it has time.
      if (full && (immediate || nowNs() < deadline)) continue;
      if (immediate) break;
    }
    look = false;

    // Nothing (more) to take now: wait for input or the end of the read.
    std::uint64_t until = deadline;
    if (intervalNs && n > 0 && lastByte + intervalNs < until) until = lastByte + intervalNs;
    const std::uint64_t now = nowNs();
    if (until != kNever && now >= until) break;
    // Once a reply is coming in, the rest cannot come faster than the line
    // carries it from the last input on: sleep until then and take it in
    // one read, rather than waking for every byte. (What came in after the
    // last input waits in the system; the rest is on its way.)
    if (streaming && !intervalNs && !hungUp && count - n >= 2) {
      const std::uint64_t due = lastInput + (count - n) * byteNs;
      std::uint64_t rest = due > now ? due - now : 0;
      if (until != kNever && now + rest > until) rest = until - now;
      if (rest > 0) napDue = sleepFor(now, rest);
      look = true;
      continue;
    }
    pollfd pfd{p->fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, pollMsUntil(until));
    if (ready < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failed = n == 0;
      error = errno;
      break;
    }
    if (ready == 0) {
      if (until == kNever || nowNs() >= until) break;
      continue;
    }
    if (pfd.revents & POLLNVAL) {
      failed = n == 0;
      error = EBADF;
      break;
    }
    // A hangup: a last look, as input that arrived before it is still read.
    if (pfd.revents & (POLLERR | POLLHUP)) hungUp = true;
    look = true;
    // The first byte of a reply is in: the rest of what was asked for comes
    // at the line's pace, one byte time each at the soonest. Sleep for that
    // and take it all in the one read.
    if (!hungUp && !intervalNs && count - n >= 2) {
      std::uint64_t rest = (count - n - 1) * byteNs;
      const std::uint64_t at = nowNs();
      if (until != kNever) rest = at < until ? std::min(rest, until - at) : 0;
      if (rest > 0) napDue = sleepFor(at, rest);
    }
  }
  if (failed) {
    noteError(*p, error);
    return 0;
  }
  if (got) *got = n;
  return 1;
}

// Without write timeouts, a line that takes no byte at all for this long is
// not draining (a far end that stopped reading, output held by flow
// control): the write fails rather than hold its caller for ever. A line
// whose output is under way takes a byte every few hundred milliseconds at
// most, even at 50 baud.
constexpr std::uint64_t kWriteStallMs = 1000;
// While it waits for room, a write tries again at least this often: a
// terminal reports room only once most of its output buffer has drained.
constexpr std::uint64_t kWriteRetryMs = 10;

// Hands over every byte, waiting for room as long as the line takes bytes.
// The write timeouts follow the Win32 rule: multiplier x count + constant
// ms; when they run out the write succeeds with what was handed over. With
// both 0 there is no such limit, but a line that takes nothing for
// kWriteStallMs fails the write. A write error fails (*put still tells what
// went before it).
int posixWrite(PortHandle h, const void* buffer, std::uint32_t count, std::uint32_t* put) {
  if (put) *put = 0;
  Use p(h);
  if (!p) return 0;
  if (count == 0) return 1;
  if (!buffer) return 0;
  const auto* in = static_cast<const unsigned char*>(buffer);

  CommTimeouts t;
  {
    std::lock_guard<std::mutex> guard(p->lock);
    t = p->timeouts;
  }
  const std::uint64_t totalMs =
      std::uint64_t{t.writeTotalTimeoutMultiplier} * count + t.writeTotalTimeoutConstant;
  const std::uint64_t deadline = totalMs ? nowNs() + msToNs(totalMs) : kNever;

  std::uint32_t n = 0;
  bool failed = false;
  int error = 0;
  std::uint64_t lastProgress = nowNs();
  while (n < count) {
    const ssize_t r = write(p->fd, in + n, count - n);
    if (r > 0) {
      n += static_cast<std::uint32_t>(r);
      lastProgress = nowNs();
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      failed = true;
      error = r == 0 ? EIO : errno;
      break;
    }
    const std::uint64_t now = nowNs();
    if (deadline != kNever && now >= deadline) break;
    if (deadline == kNever && now - lastProgress >= msToNs(kWriteStallMs)) {
      failed = true;
      error = ETIMEDOUT;
      break;
    }
    const std::uint64_t retry = now + msToNs(kWriteRetryMs);
    pollfd pfd{p->fd, POLLOUT, 0};
    const int ready = poll(&pfd, 1, pollMsUntil(deadline < retry ? deadline : retry));
    if (ready < 0 && errno != EINTR && errno != EAGAIN) {
      failed = true;
      error = errno;
      break;
    }
    if (ready > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(pfd.revents & POLLOUT)) {
      failed = true;
      error = (pfd.revents & POLLNVAL) ? EBADF : EIO;
      break;
    }
  }
  if (put) *put = n;
  if (failed) noteError(*p, error);
  return failed ? 0 : 1;
}

int posixEscape(PortHandle h, int function) {
  if (function != kSetRts && function != kClrRts) return 0;
  Use p(h);
  if (!p || !p->tty) return 0;
  // A line without modem-control lines refuses the request anyway (see
  // initialState): spare the two system calls of every Send.
  if (p->virtualLine) return 1;
  int bits = TIOCM_RTS;
  if (ioctl(p->fd, function == kSetRts ? TIOCMBIS : TIOCMBIC, &bits) == 0) return 1;
  return noModemLines(errno) ? 1 : 0;
}

// Whether a terminal's transmitter has sent everything, FIFO included (the
// output queue that TIOCOUTQ counts ends where the hardware begins): true
// where the device cannot tell.
bool transmitterEmpty(const Port& p) {
#if defined(TIOCSERGETLSR) && defined(TIOCSER_TEMT)
  if (p.virtualLine) return true;  // no transmitter
  unsigned int lsr = 0;
  if (ioctl(p.fd, TIOCSERGETLSR, &lsr) != 0) return true;
  return (lsr & TIOCSER_TEMT) != 0;
#else
  (void)p;
  return true;
#endif
}

// Waits on the output queue (TIOCOUTQ) of a terminal, then on its
// transmitter, sleeping for as long as what is left takes on the line at
// least. A pseudo-terminal's output goes straight to its master, whether
// that reads or not: its queue is empty (Linux). The null device and a plain
// file have no queue; any other device (a pipe) cannot tell.
int posixDrain(PortHandle h, std::uint32_t maxMs) {
  Use p(h);
  if (!p) return 0;
  if (!p->tty) return p->sink ? 1 : 0;
  std::uint64_t byteNs;
  {
    std::lock_guard<std::mutex> guard(p->lock);
    byteNs = byteTimeNs(p->kept);
  }
  const std::uint64_t deadline = nowNs() + msToNs(maxMs);
  for (;;) {
    int queued = 0;
    if (ioctl(p->fd, TIOCOUTQ, &queued) != 0) return 0;
    if (queued <= 0 && transmitterEmpty(*p)) return 1;
    const std::uint64_t now = nowNs();
    if (now >= deadline) return 0;
    // At least one character: what a transmitter holds once the queue is
    // empty is left to the next look.
    constexpr std::uint64_t kMinNapNs = 200000;
    std::uint64_t nap = std::uint64_t{queued > 0 ? static_cast<unsigned>(queued) : 1u} * byteNs;
    if (nap < kMinNapNs) nap = kMinNapNs;
    if (nap > deadline - now) nap = deadline - now;
    timespec ts{static_cast<time_t>(nap / 1000000000u), static_cast<long>(nap % 1000000000u)};
    nanosleep(&ts, nullptr);
  }
}

void posixSleep(std::uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::uint32_t posixTick() {
  return static_cast<std::uint32_t>(nowNs() / 1000000u);
}

// The C runtime's open, and a descriptor that programs started later do not
// inherit.
void* posixOpenFile(const char* name) {
  auto* f = static_cast<std::FILE*>(crtOpenTextFile(name));
  if (f) (void)fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
  return f;
}

}  // namespace

const Platform kNativePlatform = {
    .openDevice = posixOpen,
    .closeDevice = posixClose,
    .getCommState = posixGetState,
    .setCommState = posixSetState,
    .getCommTimeouts = posixGetTimeouts,
    .setCommTimeouts = posixSetTimeouts,
    .setupComm = posixSetup,
    .clearCommError = posixClearError,
    .readFile = posixRead,
    .writeFile = posixWrite,
    .escapeCommFunction = posixEscape,
    .drainOutput = posixDrain,
    .lastError = posixLastError,
    .sleepMs = posixSleep,
    .tickMs = posixTick,
    .allocate = crtAllocate,
    .release = crtRelease,
    .openTextFile = posixOpenFile,
    .readLine = crtReadLineTextMode,
    .closeTextFile = crtCloseTextFile,
};

}  // namespace tavro

#endif
