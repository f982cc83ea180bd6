/*
 * Opens and sets up the line the simulator talks on: either a new pseudo-terminal, whose master
 * side the simulator reads and writes, or an existing serial device. Configure turns a termios
 * into raw mode with the requested frame format; OpenPty applies it to the slave side, and
 * OpenSerial applies it to the device after saving the old settings. On success each open sets
 * fd_, path_ and the pty_ and restore_ flags that Revive and Close rely on; on failure it closes
 * what it opened and leaves the members untouched. MakeLink links to path_, so it needs a
 * successful open first.
 */
#include "line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace plcsim {

namespace {

// Builds "what: reason" from the current errno, so it must be called before ::close or anything
// else that may change errno.
std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Maps a rate to its termios constant by exact match; a rate not in the table, such as 14400,
// gives nullopt.
std::optional<speed_t> SpeedFor(unsigned baud) {
  static const std::pair<unsigned, speed_t> kSpeeds[] = {
      {50, B50},         {75, B75},         {110, B110},       {134, B134},     {150, B150},
      {200, B200},       {300, B300},       {600, B600},       {1200, B1200},   {1800, B1800},
      {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400},
      {57600, B57600},   {115200, B115200}, {230400, B230400},
#ifdef B460800
      {460800, B460800},
#endif
#ifdef B921600
      {921600, B921600},
#endif
  };
  for (const auto& [rate, speed] : kSpeeds) {
    if (rate == baud) return speed;
  }
  return std::nullopt;
}

// Raw mode with the given frame format. requireSpeed: fail on a rate termios cannot set.
bool Configure(termios& t, const LineSettings& s, bool requireSpeed, std::string& error) {
  cfmakeraw(&t);
  // Clears the size, parity, stop, mark/space and flow-control bits the previous settings may
  // carry, so only what the switches below set remains.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
#ifdef CMSPAR
  t.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
#ifdef CRTSCTS
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
  t.c_cflag |= CLOCAL | CREAD;
  switch (s.dataBits) {
    case 5:
      t.c_cflag |= CS5;
      break;
    case 6:
      t.c_cflag |= CS6;
      break;
    case 7:
      t.c_cflag |= CS7;
      break;
    // Any other count, including values outside 5..7, gives 8 data bits.
    default:
      t.c_cflag |= CS8;
      break;
  }
  switch (s.parity) {
    case Parity::kNone:
      break;
    case Parity::kOdd:
      t.c_cflag |= PARENB | PARODD;
      break;
    case Parity::kEven:
      t.c_cflag |= PARENB;
      break;
    // With CMSPAR the parity bit is fixed: with PARODD it is always 1 (mark), without it always 0
    // (space).
    case Parity::kMark:
    case Parity::kSpace:
#ifdef CMSPAR
      t.c_cflag |= PARENB | CMSPAR;
      if (s.parity == Parity::kMark) t.c_cflag |= PARODD;
      break;
#else
      error = "mark and space parity are not supported on this system";
      return false;
#endif
  }
  if (s.stopBits == 2) t.c_cflag |= CSTOPB;
  // VMIN = VTIME = 0 makes read return at once with what is buffered, or 0 when nothing is;
  // ReadLine in main.cpp depends on that.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  std::optional<speed_t> speed = SpeedFor(s.baud);
  if (!speed) {
    // For a pty an unknown rate keeps the termios's current speed and still succeeds; for a serial
    // device it is an error.
    if (!requireSpeed) return true;
    error = "baud rate " + std::to_string(s.baud) + " is not supported by the serial port";
    return false;
  }
  cfsetispeed(&t, *speed);
  cfsetospeed(&t, *speed);
  return true;
}

}  // namespace

// For example, 8N1 gives 1 + 8 + 0 + 1 = 10, and 7E2 gives 1 + 7 + 1 + 2 = 11.
int BitsPerByte(const LineSettings& s) {
  return 1 + s.dataBits + (s.parity == Parity::kNone ? 0 : 1) + s.stopBits;
}

std::string DescribeSettings(const LineSettings& s) {
  // Indexed by the Parity value, so the order must match the enum; 9600, 8, kEven, 1 gives "9600
  // 8E1".
  static const char kParity[] = {'N', 'O', 'E', 'M', 'S'};
  return std::to_string(s.baud) + " " + std::to_string(s.dataBits) +
         kParity[static_cast<int>(s.parity)] + std::to_string(s.stopBits);
}

bool Line::OpenPty(const LineSettings& settings, std::string& error) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    error = Errno("posix_openpt");
    return false;
  }
  char name[256];
  // grantpt and unlockpt must come before the slave can be opened; ptsname_r puts its path into
  // name.
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    error = Errno("pseudo-terminal setup");
    ::close(master);
    return false;
  }
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    error = Errno(std::string("open ") + name);
    ::close(master);
    return false;
  }
  termios t{};
  // error stays empty unless Configure set it, so the errno text is used only when tcgetattr or
  // tcsetattr fails.
  if (tcgetattr(slave, &t) != 0 || !Configure(t, settings, false, error) ||
      tcsetattr(slave, TCSANOW, &t) != 0) {
    if (error.empty()) error = Errno("configure pseudo-terminal");
    ::close(slave);
    ::close(master);
    return false;
  }
  // Only the master is made non-blocking, so reads in the server loop end with EAGAIN instead of
  // waiting.
  int flags = fcntl(master, F_GETFL);
  if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
    error = Errno("fcntl");
    ::close(slave);
    ::close(master);
    return false;
  }
  fd_ = master;
  keepFd_ = slave;
  pty_ = true;
  path_ = name;
  return true;
}

bool Line::OpenSerial(const std::string& path, const LineSettings& settings, std::string& error) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = Errno("open " + path);
    return false;
  }
  termios old{};
  // Fails for anything that is not a terminal; the settings read here are the ones Close restores.
  if (tcgetattr(fd, &old) != 0) {
    error = Errno(path + " is not a terminal device");
    ::close(fd);
    return false;
  }
  termios t = old;
  if (!Configure(t, settings, true, error)) {
    ::close(fd);
    return false;
  }
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    error = Errno("configure " + path);
    ::close(fd);
    return false;
  }
  // Discards bytes queued before the new settings took effect.
  tcflush(fd, TCIOFLUSH);
  fd_ = fd;
  saved_ = old;
  restore_ = true;
  pty_ = false;
  path_ = path;
  return true;
}

bool Line::MakeLink(const std::string& linkPath, std::string& error) {
  struct stat st {};
  // lstat examines the link itself, even when its target is gone.
  if (lstat(linkPath.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      error = linkPath + " exists and is not a symbolic link";
      return false;
    }
    if (unlink(linkPath.c_str()) != 0) {
      error = Errno("remove stale link " + linkPath);
      return false;
    }
  }
  if (symlink(path_.c_str(), linkPath.c_str()) != 0) {
    error = Errno("symlink " + linkPath);
    return false;
  }
  linkPath_ = linkPath;
  return true;
}

// If the reopen fails, keepFd_ is -1 and later calls skip it.
void Line::Revive() {
  if (!pty_) return;
  if (keepFd_ >= 0) ::close(keepFd_);
  keepFd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

void Line::Close() {
  if (!linkPath_.empty()) {
    // Remove the link only while it still names our pty: another simulator may
    // have taken the name over.
    char target[512];
    // readlink does not terminate its result, so one byte is kept free for the '\0'.
    ssize_t n = readlink(linkPath_.c_str(), target, sizeof target - 1);
    if (n >= 0) {
      target[n] = '\0';
      if (path_ == target) unlink(linkPath_.c_str());
    }
    linkPath_.clear();
  }
  if (fd_ >= 0) {
    // Puts the serial device's old settings back before closing; restore_ is false for a pty.
    if (restore_) tcsetattr(fd_, TCSANOW, &saved_);
    ::close(fd_);
    fd_ = -1;
  }
  if (keepFd_ >= 0) {
    ::close(keepFd_);
    keepFd_ = -1;
  }
  // pty_ and path_ are kept, so path() still names the line after Close.
  restore_ = false;
}

}  // namespace plcsim
