#if !defined(_WIN32)

#include "platform/posix_holders.h"

#if defined(__linux__)

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavro {

namespace {

bool allDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Whether the descriptor listed as name in the directory dirFd (a
// /proc/<pid>/fd) is the character device rdev.
bool isDevice(int dirFd, const char* name, dev_t rdev) {
#ifdef STATX_TYPE
  // Only what the system has at hand: a descriptor on a stalled network
  // file system must not hold the open.
  struct statx sx {};
  if (statx(dirFd, name, AT_STATX_DONT_SYNC, STATX_TYPE, &sx) != 0) return false;
  return S_ISCHR(sx.stx_mode) && makedev(sx.stx_rdev_major, sx.stx_rdev_minor) == rdev;
#else
  struct stat st {};
  return fstatat(dirFd, name, &st, 0) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev;
#endif
}

// The index of a pseudo-terminal's slave device (/dev/pts/N), or -1.
long ptyIndex(dev_t rdev) {
  const unsigned maj = major(rdev);
  if (maj < 136 || maj > 143) return -1;  // the Unix98 pty slave majors
  return static_cast<long>((maj - 136) * 256 + minor(rdev));
}

// Whether the descriptor `name` of dirFd is a pty master (/dev/ptmx) whose
// slave has the given index: its fdinfo names the index.
bool isMasterOf(int procFd, const char* pid, const char* name, long index) {
  char path[320];
  std::snprintf(path, sizeof path, "%s/fdinfo/%s", pid, name);
  const int fd = openat(procFd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* at = std::strstr(text, "tty-index:");
  return at != nullptr && std::strtol(at + 10, nullptr, 10) == index;
}

// Whether the process whose /proc entry is pid has rdev open. A process that
// also holds the master of a pseudo-terminal is its far end (a simulator, a
// socat pair that keeps the slave open so that its master never hangs up):
// it does not count as a holder of the line.
bool processHolds(int procFd, const char* pid, dev_t rdev) {
  char path[300];
  std::snprintf(path, sizeof path, "%s/fd", pid);
  const int dirFd = openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return false;  // gone, or not ours to look at
  DIR* fds = fdopendir(dirFd);
  if (!fds) {
    close(dirFd);
    return false;
  }
  const long index = ptyIndex(rdev);
  const dev_t ptmx = makedev(5, 2);
  bool holds = false;
  bool farEnd = false;
  while (const dirent* e = readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    if (isDevice(dirFd, e->d_name, rdev)) holds = true;
    if (index >= 0 && !farEnd && isDevice(dirFd, e->d_name, ptmx) && isMasterOf(procFd, pid, e->d_name, index))
      farEnd = true;
  }
  closedir(fds);
  return holds && !farEnd;
}

}  // namespace

bool posixHeldElsewhere(dev_t rdev) {
  const int procFd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd < 0) return true;
  DIR* proc = fdopendir(procFd);
  if (!proc) {
    close(procFd);
    return true;
  }
  char self[24];
  std::snprintf(self, sizeof self, "%ld", static_cast<long>(getpid()));
  // A /proc that does not list this process is no process table (a bare
  // directory where none is mounted): nothing can be told from it.
  bool sawSelf = false;
  bool held = false;
  while (const dirent* e = readdir(proc)) {
    if (!allDigits(e->d_name)) continue;
    if (std::strcmp(e->d_name, self) == 0) {
      sawSelf = true;  // what this process holds, its own lock already covers
      continue;
    }
    if (processHolds(procFd, e->d_name, rdev)) {
      held = true;
      break;
    }
  }
  closedir(proc);
  return held || !sawSelf;
}

}  // namespace tavro

#else

namespace tavro {

bool posixHeldElsewhere(dev_t) {
  return true;  // no way to tell here
}

}  // namespace tavro

#endif
#endif
