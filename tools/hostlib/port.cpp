/*
 * Turns a port name as the user gives it into the name the driver takes and the device it will
 * open, and checks beforehand whether that device can be used. On Windows the name is mapped by
 * windowsPortName and tried with CreateFileA. Elsewhere, resolvePort maps COMn, NUL and bare names
 * the way the driver does, follows links with realpath and picks a name that fits kMaxPortName.
 * checkPort then stats, opens and locks the device to tell a missing, busy, forbidden or
 * non-serial one apart, and scans /proc for the processes holding a busy one. checkPort works on
 * the ResolvedPort that resolvePort filled.
 */
#include "tools/hostlib/port.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#endif

namespace hostlib {

const char* problemWord(PortProblem problem) {
  // kOther leaves the switch and gets the shared text after it, as does any value outside the
  // enumerators.
  switch (problem) {
    case PortProblem::kNone:
      return "usable";
    case PortProblem::kMissing:
      return "no such device";
    case PortProblem::kBusy:
      return "busy";
    case PortProblem::kPermission:
      return "permission denied";
    case PortProblem::kNotSerial:
      return "not a serial line";
    case PortProblem::kOther:
      break;
  }
  return "cannot be opened";
}

#if defined(_WIN32)

bool resolvePort(const std::string& given, ResolvedPort& out, std::string& error) {
  // out is reset first, so no field from an earlier use survives a failed resolve.
  out = ResolvedPort{};
  out.given = given;
  const std::string name = windowsPortName(given);
  if (name.empty()) {
    error = "the port name is empty";
    return false;
  }
  // The mapped name is checked, since that is the text the driver gets.
  if (name.size() > kMaxPortName) {
    error = "the driver takes port names of at most " + std::to_string(kMaxPortName) +
            " characters; use a short name or a symlink with one";
    return false;
  }
  out.driverName = name;
  out.device = name;
  return true;
}

namespace {

std::string systemMessage(DWORD code) {
  char text[256] = {};
  // The zeroed buffer keeps the text terminated. Trailing line breaks, spaces and dots are cut,
  // and with no system text only the number remains.
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                 sizeof text, nullptr);
  std::string s(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  return "error " + std::to_string(code) + (s.empty() ? "" : ": " + s);
}

}  // namespace

PortCheck checkPort(const ResolvedPort& port) {
  PortCheck c;
  // NUL is reported usable without being opened.
  if (port.driverName == "NUL") return c;
  // Share mode 0 asks for exclusive access, so a port another program holds fails here with a
  // sharing or access error, and both are reported as busy.
  HANDLE h = CreateFileA(port.device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      c.problem = PortProblem::kMissing;
      c.detail = "no such device: " + port.device;
      c.hint = "check the COM number in the Device Manager (Ports (COM & LPT))";
    } else if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
      c.problem = PortProblem::kBusy;
      c.detail = "busy: " + port.device + " is in use by another program";
    } else {
      c.problem = PortProblem::kOther;
      c.detail = port.device + ": " + systemMessage(code);
    }
    return c;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // A handle that is not a character device or has no comm state is reported as not serial. The
  // handle is closed either way.
  if (GetFileType(h) != FILE_TYPE_CHAR || !GetCommState(h, &dcb)) {
    c.problem = PortProblem::kNotSerial;
    c.detail = "not a serial line: " + port.device;
  }
  CloseHandle(h);
  return c;
}

#else

namespace {

bool startsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// The number n of "COMn" (any case, n >= 1), or 0.
unsigned long comNumber(const std::string& name) {
  // The bounds of 4 and 12 characters allow at most nine digits, so n fits an unsigned long. The
  // first digit must be 1 to 9, so COM0 and COM01 give 0. For example, "com3" gives 3.
  if (name.size() < 4 || name.size() > 12) return 0;
  for (std::size_t i = 0; i < 3; ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != "com"[i]) return 0;
  if (name[3] < '1' || name[3] > '9') return 0;
  unsigned long n = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + static_cast<unsigned long>(name[i] - '0');
  }
  return n;
}

// The path the driver opens for a name: as it stands when it begins with
// '/', the null device for NUL, /dev/ttyS(n-1) for COMn, else under /dev.
std::string driverDevicePath(std::string name) {
  if (startsWith(name, "\\\\.\\")) name = name.substr(4);
  if (!name.empty() && name[0] == '/') return name;
  if (name == "NUL") return "/dev/null";
  if (const unsigned long n = comNumber(name)) return "/dev/ttyS" + std::to_string(n - 1);
  return "/dev/" + name;
}

// The shortest name that makes the driver open `path`, or empty when none
// fits its field.
std::string shortName(const std::string& path) {
  // The path starts with /dev/, so size - 5 cannot wrap. Paths with /.. or /./ are not shortened.
  // For example, /dev/ttyUSB0 gives ttyUSB0; another path is returned whole if it fits, else the
  // result is empty.
  if (startsWith(path, "/dev/") && path.size() - 5 <= kMaxPortName &&
      path.find("/..") == std::string::npos && path.find("/./") == std::string::npos)
    return path.substr(5);
  if (path.size() <= kMaxPortName) return path;
  return {};
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(path, ec);
  // On error the path is kept as given. lexically_normal removes ./ and ../ steps without touching
  // the file system.
  return ec ? path : p.lexically_normal().string();
}

bool isLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string linkTarget(const std::string& path) {
  char buffer[PATH_MAX];
  // One byte is held back from the buffer. readlink does not terminate the text, so its count n
  // builds the string, and n <= 0 gives an empty one.
  const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string groupName(gid_t gid) {
  // A gid with no group entry is shown as its number.
  if (const group* g = getgrgid(gid)) return g->gr_name;
  return std::to_string(gid);
}

std::string modeText(mode_t mode) {
  char s[11] = "----------";
  // Bit 0400 >> i walks owner r, w, x, then group, then others. For example, a character device
  // with mode 0660 gives crw-rw----.
  s[0] = S_ISCHR(mode) ? 'c' : S_ISDIR(mode) ? 'd' : S_ISREG(mode) ? '-' : '?';
  const char rwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i)
    if (mode & (0400 >> i)) s[i + 1] = rwx[i];
  return s;
}

// The index of a pseudo-terminal's slave device (/dev/pts/N), or -1.
long ptyIndex(dev_t rdev) {
  const unsigned maj = major(rdev);
  if (maj < 136 || maj > 143) return -1;  // the Unix98 pty slave majors
  // Each major covers 256 minors, so major 137 with minor 5 is index 261.
  return static_cast<long>((maj - 136) * 256 + minor(rdev));
}

// Whether /proc/<pid>/fd/<fd> is a pty master (/dev/ptmx) of the slave with
// this index, as its fdinfo tells.
bool isMasterOf(const std::string& pid, const char* fd, long index) {
  std::FILE* info = std::fopen(("/proc/" + pid + "/fdinfo/" + fd).c_str(), "r");
  if (info == nullptr) return false;
  char line[128];
  bool found = false;
  // Stops at the first tty-index: line carrying this index. An unreadable fdinfo gives false.
  while (!found && std::fgets(line, sizeof line, info) != nullptr)
    found = std::strncmp(line, "tty-index:", 10) == 0 && std::strtol(line + 10, nullptr, 10) == index;
  std::fclose(info);
  return found;
}

// The other processes that have the character device rdev open, from the
// descriptors listed under /proc (only those this process may look at). The
// far end of a pseudo-terminal, which holds its master too (a simulator, a
// socat pair), does not hold the line.
std::vector<PortHolder> holdersOf(dev_t rdev) {
  std::vector<PortHolder> holders;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return holders;
  // The own process is skipped, so checkPort's own open descriptor on the device is never listed.
  const long self = static_cast<long>(getpid());
  const long index = ptyIndex(rdev);
  const dev_t ptmx = makedev(5, 2);
  while (const dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only entries of /proc that are all digits are processes.
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string name = e->d_name;
    const std::string fdDir = "/proc/" + name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) continue;
    bool holds = false;
    bool farEnd = false;
    while (const dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      struct stat st {};
      // stat follows the descriptor's link to the opened file. Non-character files, and
      // descriptors this process may not inspect, are passed over.
      if (stat((fdDir + "/" + f->d_name).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
      if (st.st_rdev == rdev) holds = true;
      // This applies only to a pty slave (index >= 0): a process that also holds the matching
      // master is the line's far end.
      if (index >= 0 && st.st_rdev == ptmx && isMasterOf(name, f->d_name, index)) farEnd = true;
    }
    closedir(fds);
    if (!holds || farEnd) continue;
    PortHolder h;
    h.pid = pid;
    // The command name is best effort; without it, only the pid is shown.
    if (std::FILE* comm = std::fopen(("/proc/" + name + "/comm").c_str(), "r")) {
      char text[64] = {};
      if (std::fgets(text, sizeof text, comm) != nullptr) {
        h.command = text;
        while (!h.command.empty() && h.command.back() == '\n') h.command.pop_back();
      }
      std::fclose(comm);
    }
    holders.push_back(h);
  }
  closedir(proc);
  return holders;
}

std::string heldBy(const std::vector<PortHolder>& holders) {
  if (holders.empty()) return "";
  // For example, " by process 812 (cat), process 900". An empty list gives an empty text, and busy
  // replaces it with a general one.
  std::string s = " by ";
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (i) s += ", ";
    s += "process " + std::to_string(holders[i].pid);
    if (!holders[i].command.empty()) s += " (" + holders[i].command + ")";
  }
  return s;
}

void busy(PortCheck& c, const std::string& device, dev_t rdev) {
  c.problem = PortProblem::kBusy;
  c.holders = holdersOf(rdev);
  c.detail = "busy: " + device + " is held" +
             (c.holders.empty() ? std::string(" by another channel or program") : heldBy(c.holders));
  c.hint = "the driver uses a port exclusively: end the program that holds it";
}

}  // namespace

bool resolvePort(const std::string& given, ResolvedPort& out, std::string& error) {
  out = ResolvedPort{};
  out.given = given;
  if (given.empty()) {
    error = "the port name is empty";
    return false;
  }
  // A name with a path (absolute, or ./ and ../ relative) is a file name;
  // any other name is the driver's (under /dev, COMn, NUL).
  const bool path = given[0] == '/' || startsWith(given, "./") || startsWith(given, "../");
  // COMn and NUL go to the driver unchanged. Whether the device exists is only recorded, so a
  // missing port still resolves and checkPort reports it.
  if (!path && (given == "NUL" || comNumber(given) != 0)) {
    if (given.size() > kMaxPortName) {
      error = "the driver takes port names of at most " + std::to_string(kMaxPortName) +
              " characters";
      return false;
    }
    out.driverName = given;
    out.device = driverDevicePath(given);
    out.exists = access(out.device.c_str(), F_OK) == 0;
    return true;
  }
  // Other names become absolute paths: relative ones against the current directory, bare ones
  // under /dev as the driver would place them.
  const std::string named = path ? absolute(given) : driverDevicePath(given);
  out.device = named;
  // The link is recorded before realpath resolves it. It is used in messages and as the last
  // choice for a short name.
  if (isLink(named)) out.link = named;

  char real[PATH_MAX];
  // realpath resolves every link and every . and .. step; a failure means the file or a link's
  // target is missing.
  if (realpath(named.c_str(), real) == nullptr) {
    // Missing (or a link to nothing): the name is kept for the messages and
    // for a later try; the driver gets nothing until the device is there.
    out.exists = false;
    if (!out.link.empty()) {
      const std::string target = linkTarget(out.link);
      // An absolute link target is shown as the device; a relative one leaves the given path.
      if (!target.empty()) out.device = target[0] == '/' ? target : out.device;
    }
    return true;
  }
  out.device = real;
  struct stat st {};
  if (stat(real, &st) != 0 || !S_ISCHR(st.st_mode)) {
    // No device at all: checkPort says so; the length does not matter.
    out.driverName = shortName(out.device);
    return true;
  }
  // Names are tried in order: the real device's short name, then the bare name as given if it
  // fits, then the short name of the path given. For example, a long /dev/serial/by-id/ link to
  // /dev/ttyUSB0 gives ttyUSB0.
  out.driverName = shortName(out.device);
  if (out.driverName.empty() && !path && given.size() <= kMaxPortName) out.driverName = given;
  if (out.driverName.empty()) out.driverName = shortName(named);
  if (out.driverName.empty()) {
    error = "the driver takes port names of at most " + std::to_string(kMaxPortName) +
            " characters, and " + out.device +
            " cannot be shortened to one; make a symlink with a short name under /dev (e.g. "
            "/dev/plc0) and give that";
    return false;
  }
  return true;
}

PortCheck checkPort(const ResolvedPort& port) {
  PortCheck c;
  const std::string& device = port.device;
  // Appended to the details so the user finds the name they gave.
  const std::string via = port.link.empty() ? "" : " (" + port.link + " is a link to it)";
  struct stat st {};
  if (!port.exists || stat(device.c_str(), &st) != 0) {
    // errno is read only when stat ran. A port that did not resolve counts as missing.
    const int e = port.exists ? errno : ENOENT;
    if (e == EACCES) {
      c.problem = PortProblem::kPermission;
      c.detail = "permission denied: " + device + " cannot be looked at";
      return c;
    }
    c.problem = PortProblem::kMissing;
    c.detail = "no such device: " + device + via;
    // The plug-in hint is given only for /dev paths and links.
    c.hint = startsWith(device, "/dev/") || !port.link.empty()
                 ? "is the adapter plugged in? ls -l /dev/serial/by-id/ lists the serial "
                   "adapters present"
                 : "";
    return c;
  }
  // The null device counts as usable, to match the driver's NUL.
  if (device == "/dev/null") return c;
  if (S_ISDIR(st.st_mode)) {
    c.problem = PortProblem::kNotSerial;
    c.detail = "not a serial line: " + device + " is a directory";
    return c;
  }
  if (!S_ISCHR(st.st_mode)) {
    c.problem = PortProblem::kNotSerial;
    c.detail = "not a serial line: " + device + " is not a device";
    return c;
  }
  int fd;
  do {
    // O_NONBLOCK keeps open from waiting on modem lines, O_NOCTTY keeps the port from becoming the
    // controlling terminal, and an open interrupted by a signal is retried.
    fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    if (e == EACCES || e == EPERM) {
      c.problem = PortProblem::kPermission;
      const std::string group = groupName(st.st_gid);
      c.detail = "permission denied: " + device + " (" + modeText(st.st_mode) + ", group " +
                 group + ")" + via;
      // 0060 are the group read and write bits. When the group may use the device, joining the
      // group is the remedy; otherwise only the owner can use it.
      if ((st.st_mode & 0060) == 0060) {
        c.hint = "add the user to the group '" + group + "' (sudo usermod -aG " + group +
                 " $USER), then log in again";
        if (group != "dialout") c.hint += "; serial adapters usually belong to the group 'dialout'";
      } else {
        c.hint = "only its owner may use it; serial adapters usually belong to the group "
                 "'dialout' with mode 0660 (a udev rule can set GROUP=\"dialout\", "
                 "MODE=\"0660\"), and a user in that group (sudo usermod -aG dialout $USER, "
                 "then log in again) may use them";
      }
    } else if (e == EBUSY) {
      busy(c, device, st.st_rdev);
    } else if (e == ENOENT || e == ENXIO || e == ENODEV) {
      c.problem = PortProblem::kMissing;
      c.detail = "no such device: " + device + " is not present (" + std::strerror(e) + ")" + via;
    } else {
      c.problem = PortProblem::kOther;
      c.detail = device + ": " + std::strerror(e);
    }
    return c;
  }
  if (isatty(fd) != 1) {
    c.problem = PortProblem::kNotSerial;
    c.detail = "not a serial line: " + device + " is not a terminal device";
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) busy(c, device, st.st_rdev);
  } else {
#ifdef TIOCGEXCL
    // Marked exclusive by a program that does not lock: busy while it runs.
    int exclusive = 0;
    // The exclusive flag counts as busy only when /proc shows another process holding the device;
    // with none found, the port is reported usable.
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive) {
      const std::vector<PortHolder> holders = holdersOf(st.st_rdev);
      if (!holders.empty()) busy(c, device, st.st_rdev);
    }
#endif
    // The probe's own lock is released, so the port is left as it was found.
    flock(fd, LOCK_UN);
  }
  close(fd);
  return c;
}

#endif

}  // namespace hostlib
