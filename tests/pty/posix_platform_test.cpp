// The POSIX platform table over real pseudo-terminals: the test plays the far
// end of the line on the master side and drives the slave through
// tavro::kNativePlatform.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_names.h"
#include "tests/support/pty.h"

namespace {

using tavro::CommState;
using tavro::CommTimeouts;
using tavro::kInvalidHandle;
using tavro::PortHandle;
using Clock = std::chrono::steady_clock;

// The platform table under test; each check goes through its slots.
const tavro::Platform& native = tavro::kNativePlatform;
// The all-ones value, written MAXDWORD in the cases, that the read timeouts give a meaning of its
// own.
constexpr std::uint32_t kMax = 0xFFFFFFFFu;

// Measured on a steady clock, so a change of the wall clock cannot push a timing bound.
long msSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A pseudo-terminal pair; the slave is closed at once so that only the
// platform holds it.
class Pty : public tavro::test::Pty {
 public:
  // When the pair cannot be opened the path stays empty, which SetUp reports as a failed openpty.
  Pty() {
    if (open()) closeSlave();
  }
};

class PosixPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pty.path().empty()) << "openpty failed";
    // A wait that ignores its bound ends the run instead of hanging it.
    alarm(20);
  }
  // Handles a test left open are closed here, so the next test does not find its device refused as
  // busy; alarm(0) cancels the watchdog.
  void TearDown() override {
    for (PortHandle h : opened) native.closeDevice(h);
    alarm(0);
  }

  // Only valid handles are recorded, so TearDown closes each one once.
  PortHandle open(const std::string& name) {
    const PortHandle h = native.openDevice(name.c_str());
    if (h != kInvalidHandle) opened.push_back(h);
    return h;
  }

  // The handle leaves the list before it is closed, so TearDown does not close it a second time;
  // closeDevice returns 1 on success.
  int close(PortHandle h) {
    opened.erase(std::remove(opened.begin(), opened.end(), h), opened.end());
    return native.closeDevice(h);
  }

  // Waits (briefly) until n bytes are waiting for h, as clearCommError
  // counts them.
  void waitQueued(PortHandle h, std::uint32_t n) {
    // The loop stops when clearCommError fails, when n bytes wait, or after 500 ms; the assertion
    // then reports the count it last saw.
    std::uint32_t inQueue = 0;
    const auto start = Clock::now();
    while (native.clearCommError(h, nullptr, &inQueue) == 1 && inQueue < n && msSince(start) < 500)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(inQueue, n);
  }

  // The slave opened with a plain read timeout, as the driver sets it.
  PortHandle openWithTimeout(std::uint32_t ms) {
    const PortHandle h = open(pty.path());
    // Fields in order: read interval, read multiplier, read constant, write multiplier, write
    // constant; only the constant is set, so a read waits at most ms in all.
    const CommTimeouts t{0, 0, ms, 0, 0};
    EXPECT_EQ(native.setCommTimeouts(h, &t), 1);
    return h;
  }

  CommState state(PortHandle h) {
    CommState s{};
    s.dcbLength = 28;
    EXPECT_EQ(native.getCommState(h, &s), 1);
    return s;
  }

  // ok is readFile's result, bytes what it delivered, ms how long the call took.
  struct ReadResult {
    int ok;
    std::string bytes;
    long ms;
  };
  ReadResult read(PortHandle h, std::uint32_t count) {
    std::vector<char> buf(count + 1);
    std::uint32_t got = 12345;
    const auto start = Clock::now();
    const int ok = native.readFile(h, buf.data(), count, &got);
    const long ms = msSince(start);
    // After a failed read the delivered count is ignored and bytes stay empty.
    return {ok, std::string(buf.data(), ok ? got : 0), ms};
  }

  Pty pty;
  std::vector<PortHandle> opened;
};

// Sends SIGUSR1 to the calling thread every few milliseconds while it lives.
class SignalStorm {
 public:
  // The target is the thread that builds the storm, so it is the test's own blocking calls that
  // are interrupted.
  SignalStorm() : target_(pthread_self()) {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;                   // no SA_RESTART: every wait sees EINTR
    sigaction(SIGUSR1, &sa, nullptr);  // left installed: a late signal stays harmless
    // Sends the signal every 3 ms until the destructor sets stop_.
    thread_ = std::thread([this] {
      while (!stop_) {
        pthread_kill(target_, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  }
  // Joins before returning, so no signal is sent after the storm is gone; one already on its way
  // meets the empty handler.
  ~SignalStorm() {
    stop_ = true;
    thread_.join();
  }

 private:
  pthread_t target_;
  // Atomic because the sending thread reads it while the destructor writes it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A process that opens a device and holds it until it is killed; it tells
// through a pipe when the device is open.
class Holder {
 public:
  // farEnd: the pseudo-terminal's master, which the holder does not keep (a
  // process that holds it is the line's far end, not a user of the line).
  Holder(bool (*openIt)(const char* path), const std::string& path, int farEnd) {
    // The child reports through this pipe with one byte: '1' if the device opened, '0' if not.
    int fds[2];
    // Without a pipe pid_ stays -1 and opened() is false.
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
      ::close(fds[0]);
      ::close(farEnd);
      // The child opens the device only after dropping the master, so the line's far end does not
      // belong to the holder.
      const char told = openIt(path.c_str()) ? '1' : '0';
      if (::write(fds[1], &told, 1) != 1) _exit(1);
      // pause waits for signals without end, so the device stays open until SIGKILL.
      for (;;) pause();
    }
    ::close(fds[1]);
    // The parent waits at most 2000 ms for the child's byte.
    pollfd p{fds[0], POLLIN, 0};
    char told = 0;
    // True only if fork worked, the byte came in time, and it was '1'.
    opened_ = pid_ > 0 && ::poll(&p, 1, 2000) == 1 && ::read(fds[0], &told, 1) == 1 && told == '1';
    ::close(fds[0]);
  }
  // A test that fails early still ends the child and frees the device.
  ~Holder() { kill(); }
  // Copies are deleted: two of them would kill and reap the same process twice.
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  bool opened() const { return opened_; }

  // SIGKILL: nothing of the holder's runs any more, nothing is cleaned up.
  void kill() {
    // Idempotent: pid_ is -1 after the first call and on a failed fork.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // waitpid returns once the child is dead, so its descriptors are closed when kill returns.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool opened_ = false;
};

// Per the cases: "COMn" with n from 1 maps to /dev/ttyS(n-1) in any letter case, also behind the
// "\\.\" prefix; COM0, leading zeros, a bare "COM" and trailing letters fall through to /dev/ plus
// the name; only the exact "NUL" is /dev/null; absolute paths stay as they are; empty, bare-prefix
// and null names are refused.
TEST(PosixPortNames, MapWindowsAndDeviceNamesToPaths) {
  struct Case {
    const char* name;
    const char* path;  // null: refused
  } cases[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"/tmp/line", "/tmp/line"},
      {"NUL", "/dev/null"},
      {"nul", "/dev/nul"},  // only the exact name is the null device
      {"NULL", "/dev/NULL"},
      {"COM1", "/dev/ttyS0"},
      {"COM12", "/dev/ttyS11"},
      {"com3", "/dev/ttyS2"},
      {"\\\\.\\COM10", "/dev/ttyS9"},
      {"COM0", "/dev/COM0"},
      {"COM01", "/dev/COM01"},
      {"COM", "/dev/COM"},
      {"COM1x", "/dev/COM1x"},
      {"ttyUSB0", "/dev/ttyUSB0"},
      {"pts/7", "/dev/pts/7"},
      {"", nullptr},
      {"\\\\.\\", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    // The buffer starts as junk, so the check also shows that a refusal leaves it empty.
    char path[64] = "junk";
    EXPECT_EQ(tavro::posixDevicePath(c.name, path, sizeof path), c.path != nullptr);
    EXPECT_STREQ(path, c.path ? c.path : "");
  }
  char tiny[8];
  // "/dev/ttyUSB0" is 12 characters plus the terminator, 13 in all, which does not fit in 8.
  EXPECT_FALSE(tavro::posixDevicePath("ttyUSB0", tiny, sizeof tiny));  // "/dev/ttyUSB0" needs 13
  EXPECT_STREQ(tiny, "");
}

TEST_F(PosixPlatform, OpensByPathAndByDeviceNameInRawMode) {
  // The same pseudo-terminal opened by its full path and by its name under /dev.
  for (const std::string& name : {pty.path(), pty.name()}) {
    SCOPED_TRACE(name);
    const PortHandle h = open(name);
    ASSERT_NE(h, kInvalidHandle);
    EXPECT_NE(h, 0u);

    const termios t = pty.slaveTermios();
    // Raw mode: no line editing, echo or signal characters, no output processing, no input
    // translation or software flow control.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // VMIN and VTIME at 0 make a system read return at once with whatever waits.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    CommState s = state(h);
    s.baudRate = 9600;
    EXPECT_EQ(native.setCommState(h, &s), 1);
    EXPECT_EQ(close(h), 1);
    // The stale handle is refused after close.
    EXPECT_EQ(native.getCommState(h, &s), 0) << "a closed handle stays closed";
  }
}

TEST_F(PosixPlatform, RefusesNamesThatDoNotOpen) {
  // "nul" maps to a nonexistent /dev/nul, and "/" is a directory.
  for (const char* name : {"", "/dev/tavro-no-such-device", "tavro-no-such-device", "nul", "/"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(native.openDevice(name), kInvalidHandle);
  }
  EXPECT_EQ(native.openDevice(nullptr), kInvalidHandle);
}

TEST_F(PosixPlatform, UnknownHandlesFailEverySlot) {
  const PortHandle closed = open(pty.path());
  ASSERT_NE(closed, kInvalidHandle);
  ASSERT_EQ(close(closed), 1);

  // Handle 0, the invalid handle, a closed one and one never issued.
  for (PortHandle h : {PortHandle{0}, kInvalidHandle, closed, closed + 1000}) {
    SCOPED_TRACE(h);
    CommState s{};
    s.baudRate = 9600;
    s.byteSize = 8;
    CommTimeouts t{};
    // Preset to 7, so the checks show that a failed read and write set their counts to 0.
    std::uint32_t errors = 7, inQueue = 7, got = 7, put = 7;
    char buf[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(native.closeDevice(h), 0);
    EXPECT_EQ(native.getCommState(h, &s), 0);
    EXPECT_EQ(native.setCommState(h, &s), 0);
    EXPECT_EQ(native.getCommTimeouts(h, &t), 0);
    EXPECT_EQ(native.setCommTimeouts(h, &t), 0);
    EXPECT_EQ(native.setupComm(h, 1200, 1200), 0);
    EXPECT_EQ(native.clearCommError(h, &errors, &inQueue), 0);
    // Handle 0 must not become descriptor 0: the read would take the
    // process's standard input.
    EXPECT_EQ(native.readFile(h, buf, sizeof buf, &got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(native.writeFile(h, buf, sizeof buf, &put), 0);
    EXPECT_EQ(put, 0u);
    EXPECT_EQ(native.escapeCommFunction(h, tavro::kSetRts), 0);
    EXPECT_EQ(native.drainOutput(h, 10), 0);
  }
}

// Why an open failed stays to be asked: a missing device is not a busy one.
TEST_F(PosixPlatform, LastErrorTellsWhyAnOpenFailed) {
  EXPECT_EQ(open("/dev/tavro-no-such-port"), kInvalidHandle);
  // For the invalid handle, lastError gives the reason the last open failed; an empty name is
  // reported as missing too.
  EXPECT_EQ(native.lastError(kInvalidHandle), ENOENT);
  EXPECT_EQ(open(""), kInvalidHandle);
  EXPECT_EQ(native.lastError(kInvalidHandle), ENOENT);

  const PortHandle h = open(pty.path());
  ASSERT_NE(h, kInvalidHandle);
  EXPECT_EQ(native.lastError(kInvalidHandle), 0) << "a good open clears it";
  EXPECT_EQ(native.lastError(h), 0);
  // A second open of the same device is refused as busy.
  EXPECT_EQ(open(pty.path()), kInvalidHandle);
  EXPECT_EQ(native.lastError(kInvalidHandle), EBUSY);
  EXPECT_EQ(native.lastError(h), 0) << "the holder's handle did not fail";
  close(h);
  // A closed handle reports EBADF.
  EXPECT_EQ(native.lastError(h), EBADF) << "a closed handle";
}

TEST_F(PosixPlatform, DeviceIsExclusiveEvenForRoot) {
  const PortHandle h = open(pty.path());
  ASSERT_NE(h, kInvalidHandle);

  // The device is refused by its short name as well, so exclusivity follows the device, not the
  // string.
  EXPECT_EQ(open(pty.path()), kInvalidHandle);
  EXPECT_EQ(open(pty.name()), kInvalidHandle) << "the same device by its other name";

  // A separate process is refused too, so the refusal is not bookkeeping inside this process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool refused = native.openDevice(pty.path().c_str()) == kInvalidHandle &&
                         native.openDevice(pty.name().c_str()) == kInvalidHandle;
    // _exit leaves without running the parent's exit handlers in the child.
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process opened it";

  // Programs that do not lock are kept out by TIOCEXCL, except root's: a
  // root process gets in, which is why the lock above is what holds.
  const int plain = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  // Without root, the plain open fails with EBUSY. With root it gets in, and TIOCGEXCL shows the
  // exclusive mark is set.
  if (geteuid() != 0) {
    EXPECT_LT(plain, 0);
    EXPECT_EQ(errno, EBUSY);
  } else {
    ASSERT_GE(plain, 0);
#ifdef TIOCGEXCL
    int excl = 0;
    ASSERT_EQ(ioctl(plain, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 1);
#endif
  }

  // The plain descriptor stays open across the close, so it can see whether the mark was cleared.
  ASSERT_EQ(close(h), 1);
#ifdef TIOCGEXCL
  if (plain >= 0) {
    int excl = 1;
    ASSERT_EQ(ioctl(plain, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0) << "closing must give the device back to everyone";
  }
#endif
  if (plain >= 0) ::close(plain);
  EXPECT_NE(open(pty.path()), kInvalidHandle) << "free again after close";
}

// A holder killed before it could clear TIOCEXCL leaves the mark on a
// pseudo-terminal whose master stays open; the device must not stay refused.
TEST_F(PosixPlatform, AKilledHolderLeavesTheDeviceFree) {
  // Without root, no open of a marked terminal can succeed, so the case cannot be tested.
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root: the system refuses anyone else a marked terminal (EBUSY), "
                    "whether its holder lives or not";
  struct Case {
    const char* what;
    bool (*openIt)(const char* path);
  } cases[] = {
      {"a handle of this platform",
       [](const char* path) { return native.openDevice(path) != kInvalidHandle; }},
      {"a program that marks the terminal without locking it",
       [](const char* path) {
         // A holder that marks the terminal with TIOCEXCL but takes no lock.
         const int fd = ::open(path, O_RDWR | O_NOCTTY);
         return fd >= 0 && ioctl(fd, TIOCEXCL) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The master is handed over so that the child closes its copy.
    Holder holder(c.openIt, pty.path(), pty.master());
    ASSERT_TRUE(holder.opened());
    EXPECT_EQ(open(pty.path()), kInvalidHandle) << "refused while the holder lives";

    // The master stays open, so the dead holder's mark is not reset with the terminal; the open
    // must still succeed because no live process holds the device.
    holder.kill();
    const PortHandle h = open(pty.path());
    EXPECT_NE(h, kInvalidHandle) << "the dead holder's mark keeps the device";
#ifdef TIOCGEXCL
    // Root's plain open gets past the mark, which lets it read the mark back.
    const int plain = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    int excl = 0;
    EXPECT_EQ(ioctl(plain, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 1) << "the mark is ours now";
    ::close(plain);
#endif
    if (h != kInvalidHandle) close(h);
  }
}

// A FIFO is no terminal, so no TIOCEXCL can apply, yet a second open is refused all the same.
TEST_F(PosixPlatform, DeviceThatIsNotATerminalIsExclusiveToo) {
  char dir[] = "/tmp/tavro-fifo-XXXXXX";
  // The FIFO is made in a private temporary directory, removed at the end.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/line";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  const PortHandle h = open(fifo);
  ASSERT_NE(h, kInvalidHandle);
  EXPECT_EQ(open(fifo), kInvalidHandle);
  EXPECT_EQ(close(h), 1);
  const PortHandle again = open(fifo);
  EXPECT_NE(again, kInvalidHandle);
  close(again);
  unlink(fifo.c_str());
  rmdir(dir);
}

TEST_F(PosixPlatform, LineSettingsRoundTrip) {
  const PortHandle h = open(pty.path());
  ASSERT_NE(h, kInvalidHandle);
  struct Case {
    std::uint32_t baud;
    std::uint8_t bits, parity, stop, dtr, rts;
    // The rate code that cfgetospeed reads back from the slave's termios.
    speed_t code;    // the rate as termios holds it, for every other program
    tcflag_t cflag;  // stop bits and flow control in termios (a pseudo-terminal
                     // keeps no data bits or parity: they come back from us)
  } cases[] = {
      {9600, 8, 0, 0, tavro::kDtrEnable, tavro::kRtsEnable, B9600, 0},
      {1200, 7, 2, 2, tavro::kDtrDisable, tavro::kRtsDisable, B1200, CSTOPB},
      {19200, 5, 1, 0, tavro::kDtrHandshake, tavro::kRtsToggle, B19200, 0},
      {38400, 6, 3, 0, tavro::kDtrEnable, tavro::kRtsHandshake, B38400, CRTSCTS},
      {115200, 8, 4, 2, tavro::kDtrEnable, tavro::kRtsEnable, B115200, CSTOPB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    // Each case starts from the current state, so fields it does not set keep their last values.
    CommState s = state(h);
    s.baudRate = c.baud;
    s.byteSize = c.bits;
    s.parity = c.parity;
    s.stopBits = c.stop;
    s.fDtrControl = c.dtr;
    s.fRtsControl = c.rts;
    ASSERT_EQ(native.setCommState(h, &s), 1);

    const CommState g = state(h);
    EXPECT_EQ(g.baudRate, c.baud);
    EXPECT_EQ(g.byteSize, c.bits);
    EXPECT_EQ(g.parity, c.parity);
    EXPECT_EQ(g.stopBits, c.stop);
    EXPECT_EQ(g.fDtrControl, c.dtr);
    EXPECT_EQ(g.fRtsControl, c.rts);

    const termios t = pty.slaveTermios();
    EXPECT_EQ(cfgetospeed(&t), c.code);
    EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), c.cflag);
  }

  // Settings termios has no notion of come back as they were given.
  CommState s = state(h);
  s.baudRate = 4800;
  s.fParity = 1;
  s.fOutxDsrFlow = 1;
  s.fDsrSensitivity = 1;
  s.fTXContinueOnXoff = 1;
  s.fErrorChar = 1;
  s.fNull = 1;
  s.fAbortOnError = 1;
  s.xonLim = 1234;
  s.xoffLim = 321;
  s.errorChar = static_cast<char>(0xFC);
  s.eofChar = 0x1A;
  s.evtChar = 0x7E;
  s.fOutX = 1;
  s.fInX = 1;
  s.xonChar = 0x11;
  s.xoffChar = 0x13;
  ASSERT_EQ(native.setCommState(h, &s), 1);
  const CommState g = state(h);
  EXPECT_EQ(std::memcmp(&g, &s, sizeof s), 0);
  // The two software flow-control flags do show in termios, as IXON and IXOFF.
  EXPECT_EQ(pty.slaveTermios().c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
}

TEST_F(PosixPlatform, NonStandardRate) {
  const PortHandle h = open(pty.path());
  ASSERT_NE(h, kInvalidHandle);
  CommState s = state(h);
  s.baudRate = 9600;
  // 9600 is set first, so a refused odd rate leaves a known value to read back.
  ASSERT_EQ(native.setCommState(h, &s), 1);
  s.baudRate = 12345;
  const int ok = native.setCommState(h, &s);
#if defined(__linux__) && !defined(TAVRO_POSIX_NO_TERMIOS2)
  EXPECT_EQ(ok, 1) << "Linux takes any rate on a pseudo-terminal";
#endif
  // Whichever way setCommState decided, the rate read back agrees with it.
  EXPECT_EQ(state(h).baudRate, ok ? 12345u : 9600u);
}

TEST_F(PosixPlatform, RefusedSettingsLeaveTheLineAsItWas) {
  const PortHandle h = open(pty.path());
  ASSERT_NE(h, kInvalidHandle);
  CommState good = state(h);
  good.baudRate = 9600;
  good.byteSize = 8;
  good.parity = 0;
  good.stopBits = 0;
  ASSERT_EQ(native.setCommState(h, &good), 1);

  // Per the cases, the valid ranges are 5 to 8 data bits, parity codes 0 to 4, stop codes 0 and 2,
  // a nonzero rate, DTR modes 0 to 2 and RTS modes 0 to 3.
  struct Case {
    const char* what;
    void (*spoil)(CommState&);
  } cases[] = {
      {"one and a half stop bits", [](CommState& s) { s.stopBits = 1; }},
      {"stop bits code 3", [](CommState& s) { s.stopBits = 3; }},
      {"4 data bits", [](CommState& s) { s.byteSize = 4; }},
      {"9 data bits", [](CommState& s) { s.byteSize = 9; }},
      {"parity code 5", [](CommState& s) { s.parity = 5; }},
      {"rate 0 (would hang up)", [](CommState& s) { s.baudRate = 0; }},
      {"DTR mode 3", [](CommState& s) { s.fDtrControl = 3; }},
      {"RTS mode 4", [](CommState& s) { s.fRtsControl = 4; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommState bad = good;
    bad.stopBits = 2;  // a valid change that must not slip through either
    c.spoil(bad);
    // A refused call changes nothing, not even the valid stop-bit change made in the same
    // structure.
    EXPECT_EQ(native.setCommState(h, &bad), 0);
    const CommState g = state(h);
    EXPECT_EQ(g.baudRate, 9600u);
    EXPECT_EQ(g.byteSize, 8);
    EXPECT_EQ(g.parity, 0);
    EXPECT_EQ(g.stopBits, 0);
  }
}

TEST_F(PosixPlatform, ReadTimeoutRules) {
  struct Case {
    const char* what;
    CommTimeouts timeouts;
    std::string waiting;  // sent before the read
    std::uint32_t ask;
    std::string expect;
    // Read rules, worked through: with multiplier 30 and 5 bytes asked, the total is 30 × 5 + 0 =
    // 150 ms; an interval of 50 ends the read 50 ms after the last byte; an interval of kMax with
    // both others 0 returns at once with what waits; kMax, kMax and a constant return on the first
    // byte, or after the constant on a silent line.
    long minMs, maxMs;
  } cases[] = {
      {"short reply waits out the timeout", {0, 0, 150, 0, 0}, "abc", 5, "abc", 150, 400},
      {"silent line: success with nothing", {0, 0, 150, 0, 0}, "", 5, "", 150, 400},
      {"bytes already waiting return at once", {0, 0, 300, 0, 0}, "hello", 5, "hello", 0, 100},
      {"no more than asked", {0, 0, 300, 0, 0}, "hello world", 5, "hello", 0, 100},
      {"multiplier counts per byte", {0, 30, 0, 0, 0}, "", 5, "", 150, 400},
      {"interval after the last byte", {50, 0, 300, 0, 0}, "ab", 5, "ab", 50, 250},
      {"interval MAXDWORD alone: at once", {kMax, 0, 0, 0, 0}, "ab", 5, "ab", 0, 100},
      {"interval MAXDWORD alone, silent", {kMax, 0, 0, 0, 0}, "", 5, "", 0, 100},
      {"any byte ends the read", {kMax, kMax, 300, 0, 0}, "a", 5, "a", 0, 100},
      {"any byte, silent: the constant", {kMax, kMax, 150, 0, 0}, "", 5, "", 150, 400},
  };
  const PortHandle h = open(pty.path());
  ASSERT_NE(h, kInvalidHandle);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(native.setCommTimeouts(h, &c.timeouts), 1);
    ASSERT_TRUE(pty.send(c.waiting));
    // Wait up to 100 × 2 ms for the sent bytes to show in the input queue, so the "at once" bounds
    // time the read alone.
    if (!c.waiting.empty()) {
      // Let the bytes reach the slave's input queue.
      std::uint32_t inQueue = 0;
      for (int i = 0; i < 100 && inQueue < c.waiting.size(); ++i) {
        native.clearCommError(h, nullptr, &inQueue);
        if (inQueue < c.waiting.size()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    const ReadResult r = read(h, c.ask);
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.bytes, c.expect);
    EXPECT_GE(r.ms, c.minMs);
    EXPECT_LE(r.ms, c.maxMs);
    // Drain what a case left behind.
    const CommTimeouts now{kMax, 0, 0, 0, 0};
    native.setCommTimeouts(h, &now);
    read(h, 64);
  }
  CommTimeouts back{};
  ASSERT_EQ(native.getCommTimeouts(h, &back), 1);
  // getCommTimeouts returns the last setting, the draining one.
  EXPECT_EQ(back.readIntervalTimeout, kMax);
}

TEST_F(PosixPlatform, ReadReturnsAsSoonAsTheCountArrives) {
  // The count is complete about 60 ms in; the read must return then, not at its 300 ms timeout.
  const PortHandle h = openWithTimeout(300);
  ASSERT_NE(h, kInvalidHandle);
  std::thread farEnd([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(pty.send("ab"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(pty.send("cde"));
  });
  const ReadResult r = read(h, 5);
  farEnd.join();
  EXPECT_EQ(r.ok, 1);
  EXPECT_EQ(r.bytes, "abcde");
  EXPECT_GE(r.ms, 50);
  EXPECT_LT(r.ms, 250) << "the read waited for its timeout although the count had come";
}

// In raw mode every one of the 256 byte values must pass both ways unchanged.
TEST_F(PosixPlatform, EveryByteValuePassesUnchanged) {
  const PortHandle h = openWithTimeout(300);
  ASSERT_NE(h, kInvalidHandle);
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));

  std::uint32_t put = 0;
  ASSERT_EQ(native.writeFile(h, all.data(), 256, &put), 1);
  EXPECT_EQ(put, 256u);
  EXPECT_EQ(pty.receive(256, 300), all);

  ASSERT_TRUE(pty.send(all));
  const ReadResult r = read(h, 256);
  EXPECT_EQ(r.ok, 1);
  EXPECT_EQ(r.bytes, all);
}

TEST_F(PosixPlatform, LargeWriteIsHandedOverWhole) {
  const PortHandle h = openWithTimeout(300);
  ASSERT_NE(h, kInvalidHandle);
  std::string data(200000, '\0');
  // The pattern varies along the data, so a dropped, repeated or reordered chunk cannot compare
  // equal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  std::string received;
  // The far end reads on its own thread, because a write this large can only finish while someone
  // reads.
  std::thread farEnd([&] { received = pty.receive(data.size(), 5000); });
  std::uint32_t put = 0;
  const int ok = native.writeFile(h, data.data(), static_cast<std::uint32_t>(data.size()), &put);
  farEnd.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(put, data.size());
  EXPECT_TRUE(received == data) << "received " << received.size() << " bytes";
}

TEST_F(PosixPlatform, HungUpLineFailsWithoutWaiting) {
  const PortHandle h = openWithTimeout(300);
  ASSERT_NE(h, kInvalidHandle);
  // With the master closed the line is hung up.
  pty.closeMaster();

  const auto start = Clock::now();
  std::uint32_t put = 99;
  // The failed write sets put to 0 and returns within 200 ms.
  EXPECT_EQ(native.writeFile(h, "abc", 3, &put), 0);
  EXPECT_EQ(put, 0u);
  EXPECT_LT(msSince(start), 200);

  const ReadResult r = read(h, 5);
  EXPECT_EQ(r.ok, 0);
  EXPECT_LT(r.ms, 200) << "a hung-up line must not be polled until the timeout";
}

TEST_F(PosixPlatform, ClearCommErrorReportsTheInputQueue) {
  const PortHandle h = openWithTimeout(300);
  ASSERT_NE(h, kInvalidHandle);
  std::uint32_t errors = 9, inQueue = 9;
  ASSERT_EQ(native.clearCommError(h, &errors, &inQueue), 1);
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(inQueue, 0u);
  // Both outputs may be null.
  EXPECT_EQ(native.clearCommError(h, nullptr, nullptr), 1);

  ASSERT_TRUE(pty.send("1234567"));
  const auto start = Clock::now();
  do {
    ASSERT_EQ(native.clearCommError(h, &errors, &inQueue), 1);
  } while (inQueue < 7 && msSince(start) < 300);
  EXPECT_EQ(inQueue, 7u);

  // A read takes all that has arrived from the system and keeps what it was
  // not asked for: those bytes still wait, for the flush as for the next read.
  EXPECT_EQ(read(h, 2).bytes, "12");
  ASSERT_EQ(native.clearCommError(h, &errors, &inQueue), 1);
  // 7 arrived and 2 were read, so 5 are counted as waiting.
  EXPECT_EQ(inQueue, 5u);
  EXPECT_EQ(read(h, 1).bytes, "3");
  ASSERT_TRUE(pty.send("89"));
  waitQueued(h, 6);
  // 4 kept bytes ("4567") and 2 new ones ("89") make 6 waiting.
  EXPECT_EQ(read(h, 6).bytes, "456789");
  ASSERT_EQ(native.clearCommError(h, &errors, &inQueue), 1);
  EXPECT_EQ(inQueue, 0u);

  // Closing drops what was kept: the next handle on the line starts empty.
  ASSERT_TRUE(pty.send("abc"));
  waitQueued(h, 3);
  EXPECT_EQ(read(h, 1).bytes, "a");
  ASSERT_EQ(close(h), 1);
  // A fresh handle with a 50 ms timeout; the "bc" kept by the closed handle must not show in its
  // queue.
  const PortHandle again = openWithTimeout(50);
  ASSERT_NE(again, kInvalidHandle);
  ASSERT_EQ(native.clearCommError(again, &errors, &inQueue), 1);
  EXPECT_EQ(inQueue, 0u);
}

// With parity the terminal marks damaged bytes (a pseudo-terminal never
// damages one) and doubles a genuine 0xFF: every byte still arrives as sent.
TEST_F(PosixPlatform, WithParityEveryByteValueStillPassesUnchanged) {
  const PortHandle h = openWithTimeout(100);
  ASSERT_NE(h, kInvalidHandle);
  CommState s = state(h);
  s.baudRate = 9600;
  s.parity = 2;
  ASSERT_EQ(native.setCommState(h, &s), 1);
  // With parity, only INPCK and PARMRK may be on: IGNPAR, IGNBRK and BRKINT would drop or turn
  // breaks and damaged bytes into something else.
  const tcflag_t marking = INPCK | PARMRK | IGNPAR | IGNBRK | BRKINT;
  EXPECT_EQ(pty.slaveTermios().c_iflag & marking, static_cast<tcflag_t>(INPCK | PARMRK));

  // The leading bytes spell out a mark (FF 00 02) and a doubled 0xFF as plain data; the terminal
  // doubles each 0xFF, so it cannot be read as a mark.
  std::string all("\xFF\x00\x02\xFF\xFF", 5);
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Each 0xFF arrives doubled: 261 bytes with 4 of them 0xFF give 265 waiting.
  const auto marked =
      static_cast<std::uint32_t>(all.size() + std::count(all.begin(), all.end(), '\xFF'));

  // Everything at once, from what is waiting: the doubled bytes take room in
  // a read, which must then look again rather than return short.
  ASSERT_TRUE(pty.send(all));
  waitQueued(h, marked);
  const CommTimeouts now{kMax, 0, 0, 0, 0};
  // Once all bytes wait, an interval of kMax alone returns at once.
  ASSERT_EQ(native.setCommTimeouts(h, &now), 1);
  EXPECT_EQ(read(h, static_cast<std::uint32_t>(all.size())).bytes, all);

  // One byte at a time: each 0xFF pair is split between two read() calls.
  ASSERT_TRUE(pty.send(all));
  waitQueued(h, marked);
  std::string got;
  // One read per byte sent.
  for (std::size_t i = 0; i < all.size(); ++i) got += read(h, 1).bytes;
  EXPECT_EQ(got, all);

  std::uint32_t errors = 9, inQueue = 9;
  ASSERT_EQ(native.clearCommError(h, &errors, &inQueue), 1);
  // No byte was marked damaged.
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(inQueue, 0u);

  s.parity = 0;
  ASSERT_EQ(native.setCommState(h, &s), 1);
  // Without parity the marking flags are all off again.
  EXPECT_EQ(pty.slaveTermios().c_iflag & marking, 0u) << "raw again without parity";
}

// A read that ends inside a marking sequence keeps its start for the next
// read, and the damaged byte it ends with is reported once by
// clearCommError. A terminal never ends its input there by itself: a 0xFF
// queued before marking was switched on leaves the sequence open.
TEST_F(PosixPlatform, AMarkSplitBetweenReadsIsKeptAndReportedOnce) {
  // The short 30 ms timeout bounds the reads that find nothing to deliver.
  const PortHandle h = openWithTimeout(30);
  ASSERT_NE(h, kInvalidHandle);
  CommState s = state(h);
  s.baudRate = 9600;
  auto receiveDamaged = [&](char damaged) {
    s.parity = 0;
    ASSERT_EQ(native.setCommState(h, &s), 1);
    // Sent with parity off, this 0xFF is queued without being doubled; once marking is on it looks
    // like the start of a mark.
    ASSERT_TRUE(pty.send("\xFF"));
    waitQueued(h, 1);
    s.parity = 2;
    ASSERT_EQ(native.setCommState(h, &s), 1);
    // The lone 0xFF is held back, so nothing is delivered before the timeout.
    EXPECT_EQ(read(h, 4).bytes, "");
    std::uint32_t inQueue = 0;
    ASSERT_EQ(native.clearCommError(h, nullptr, &inQueue), 1);
    EXPECT_EQ(inQueue, 1u) << "the 0xFF held back counts as waiting";
    // 0x00 and the byte complete the held mark as FF 00 X; only 'z' is data.
    ASSERT_TRUE(pty.send(std::string(1, '\0') + damaged + "z"));
    EXPECT_EQ(read(h, 4).bytes, "z");
  };
  const std::uint32_t damaged = tavro::kCeRxParity | tavro::kCeFrame;

  struct Case {
    const char* what;
    char byte;
    std::uint32_t errors;
  } cases[] = {
      {"a damaged byte", 'X', damaged},
      {"a break", '\0', damaged | tavro::kCeBreak},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    receiveDamaged(c.byte);
    // errors starts at 0 so the check can only pass if the call sets the latched bits; inQueue
    // starts at 9 so the check shows it is set to 0.
    std::uint32_t errors = 0, inQueue = 9;
    ASSERT_EQ(native.clearCommError(h, &errors, &inQueue), 1);
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(inQueue, 0u);
    // The errors were cleared by the call before.
    ASSERT_EQ(native.clearCommError(h, &errors, nullptr), 1);
    EXPECT_EQ(errors, 0u) << "reported once";
  }

  receiveDamaged('X');
  ASSERT_EQ(native.clearCommError(h, nullptr, nullptr), 1);
  // Preset to 9, so the check shows the call wrote 0.
  std::uint32_t errors = 9;
  ASSERT_EQ(native.clearCommError(h, &errors, nullptr), 1);
  EXPECT_EQ(errors, 0u) << "a call that asks for nothing clears the errors too";
}

// The driver bounds its writes (a constant and a multiplier per byte): a far
// end that stopped reading ends a write within that time, successfully with
// what the line took.
TEST_F(PosixPlatform, WriteTimeoutsBoundAWriteTheFarEndDoesNotTake) {
  const PortHandle h = open(pty.path());
  ASSERT_NE(h, kInvalidHandle);
  struct Case {
    const char* what;
    std::uint32_t multiplier, constant, count;
    bool someTaken;
    long minMs, maxMs;
  } cases[] = {
      {"the constant; the line takes what fits", 0, 150, 1u << 18, true, 150, 450},
      {"a full line, the multiplier per byte", 2, 0, 100, false, 200, 500},
      {"a full line, both", 1, 100, 100, false, 200, 500},
  };
  const std::string data(1u << 18, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CommTimeouts t{0, 0, 100, c.multiplier, c.constant};
    ASSERT_EQ(native.setCommTimeouts(h, &t), 1);
    std::uint32_t put = 0;
    const auto start = Clock::now();
    // A timed-out write still returns 1, with put below the count.
    EXPECT_EQ(native.writeFile(h, data.data(), c.count, &put), 1);
    const long ms = msSince(start);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LE(ms, c.maxMs);
    EXPECT_LT(put, c.count);
    EXPECT_EQ(put > 0, c.someTaken);
  }
}

TEST_F(PosixPlatform, DrainOutputKeepsToItsBound) {
  const PortHandle h = openWithTimeout(100);
  ASSERT_NE(h, kInvalidHandle);
  std::uint32_t put = 0;
  ASSERT_EQ(native.writeFile(h, "hello", 5, &put), 1);
  EXPECT_EQ(pty.receive(5, 300), "hello");
  auto start = Clock::now();
  // The far end took everything, so nothing waits and the drain returns at once.
  EXPECT_EQ(native.drainOutput(h, 1000), 1);
  EXPECT_LT(msSince(start), 100);

  // A far end that stopped reading: the line is full.
  const CommTimeouts t{0, 0, 100, 0, 50};
  ASSERT_EQ(native.setCommTimeouts(h, &t), 1);
  const std::string data(1u << 16, 'x');
  // 65536 bytes with a 50 ms constant fill the line; the result does not matter.
  native.writeFile(h, data.data(), static_cast<std::uint32_t>(data.size()), &put);
  for (std::uint32_t maxMs : {0u, 150u}) {
    SCOPED_TRACE(maxMs);
    start = Clock::now();
    native.drainOutput(h, maxMs);
    // The drain's result is not checked, only that it keeps within its bound plus 100 ms.
    EXPECT_LE(msSince(start), static_cast<long>(maxMs) + 100);
  }

  // Devices that are not terminals: the null device and a plain file keep
  // nothing back; a pipe cannot tell.
  char dir[] = "/tmp/tavro-drain-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/file";
  const std::string fifo = std::string(dir) + "/fifo";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    int drained;
  } cases[] = {{"NUL", 1}, {file, 1}, {fifo, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PortHandle d = open(c.name);
    ASSERT_NE(d, kInvalidHandle);
    ASSERT_EQ(native.writeFile(d, "abc", 3, &put), 1);
    start = Clock::now();
    // 1 for the null device and the file, 0 for the FIFO; none of them waits.
    EXPECT_EQ(native.drainOutput(d, 200), c.drained);
    EXPECT_LT(msSince(start), 50);
    close(d);
  }
  unlink(file.c_str());
  unlink(fifo.c_str());
  rmdir(dir);
}

TEST_F(PosixPlatform, RtsOnAPseudoTerminalIsANoOp) {
  const PortHandle h = open(pty.path());
  ASSERT_NE(h, kInvalidHandle);
  EXPECT_EQ(native.escapeCommFunction(h, tavro::kSetRts), 1);
  EXPECT_EQ(native.escapeCommFunction(h, tavro::kClrRts), 1);
  // An unknown function code is refused.
  EXPECT_EQ(native.escapeCommFunction(h, 99), 0);
  EXPECT_EQ(native.setupComm(h, 1200, 1200), 1);
}

TEST_F(PosixPlatform, NulIsTheNullDeviceAndShared) {
  const PortHandle a = open("NUL");
  const PortHandle b = open("NUL");
  ASSERT_NE(a, kInvalidHandle);
  ASSERT_NE(b, kInvalidHandle) << "channels without a line share the null device";
  EXPECT_NE(a, b);

  CommState s{};
  // The null device is no terminal, so its line settings can be neither read nor set.
  EXPECT_EQ(native.getCommState(a, &s), 0);
  s.baudRate = 9600;
  s.byteSize = 8;
  EXPECT_EQ(native.setCommState(a, &s), 0) << "not a terminal";
  EXPECT_EQ(native.escapeCommFunction(a, tavro::kSetRts), 0);

  // The timeouts were never set (all 0: no limit); the read must still end.
  const ReadResult r = read(a, 8);
  EXPECT_EQ(r.ok, 1);
  EXPECT_EQ(r.bytes, "");
  EXPECT_LT(r.ms, 100);
  std::uint32_t put = 0;
  EXPECT_EQ(native.writeFile(a, "hello", 5, &put), 1);
  EXPECT_EQ(put, 5u);
  EXPECT_EQ(close(a), 1);
  EXPECT_EQ(close(b), 1);
}

TEST_F(PosixPlatform, WaitsSurviveSignals) {
  const PortHandle h = openWithTimeout(100);
  ASSERT_NE(h, kInvalidHandle);
  // A signal every 3 ms, with no restart, interrupts each wait below many times.
  SignalStorm storm;

  const std::uint32_t tick0 = native.tickMs();
  auto start = Clock::now();
  native.sleepMs(50);
  EXPECT_GE(msSince(start), 50);
  // The difference is taken in unsigned 32-bit arithmetic, so it stays right across a wrap of the
  // tick counter.
  EXPECT_GE(static_cast<std::uint32_t>(native.tickMs() - tick0), 50u);

  ReadResult r = read(h, 5);
  EXPECT_EQ(r.ok, 1);
  EXPECT_EQ(r.bytes, "");
  // The read still lasts its full 100 ms timeout.
  EXPECT_GE(r.ms, 100);
  EXPECT_LT(r.ms, 300);

  std::uint32_t put = 0;
  std::string data(100000, 'x');
  std::string received;
  std::thread farEnd([&] { received = pty.receive(data.size(), 5000); });
  // The large write must finish whole despite interrupted writes.
  EXPECT_EQ(native.writeFile(h, data.data(), static_cast<std::uint32_t>(data.size()), &put), 1);
  farEnd.join();
  EXPECT_EQ(put, data.size());
  EXPECT_EQ(received.size(), data.size());
}

// Per the cases: CR LF reads as a newline and counts as one character in the size, a lone CR
// stays, at most size - 1 characters fit, and Ctrl-Z ends the file.
TEST(PosixTextFiles, ReadInTextMode) {
  struct Case {
    const char* what;
    std::string content;
    int size;
    std::vector<std::string> lines;
  } cases[] = {
      {"CR LF reads as newline",
       "one\r\ntwo\nthree\rfour\r\n\r\nlast",
       64,
       {"one\n", "two\n", "three\rfour\n", "\n", "last"}},
      {"CR LF fits where only the newline would", "ab\r\ncd", 4, {"ab\n", "cd"}},
      {"a full buffer splits the line", "abc\r\n", 3, {"ab", "c\n"}},
      {"CR at the end of the file stays", "x\r", 8, {"x\r"}},
      {"Ctrl-Z ends the file", "x\r\ny\x1Azz\r\n", 8, {"x\n", "y"}},
      {"empty file", "", 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char path[] = "/tmp/tavro-text-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.content.data(), c.content.size()),
              static_cast<ssize_t>(c.content.size()));
    ::close(fd);

    void* f = native.openTextFile(path);
    ASSERT_NE(f, nullptr);
    std::vector<std::string> lines;
    char buf[64];
    while (lines.size() < 10 && native.readLine(buf, c.size, f)) lines.emplace_back(buf);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(native.readLine(buf, c.size, f), nullptr) << "the end stays the end";
    native.closeTextFile(f);
    unlink(path);
  }
  // A missing file and an empty name both give null.
  EXPECT_EQ(native.openTextFile("/tmp/tavro-no-such-file.int"), nullptr);
  EXPECT_EQ(native.openTextFile(""), nullptr);
}

}  // namespace
