#if !defined(_WIN32)

#include "platform/posix_holders.h"

#if defined(__linux__)

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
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

// Whether the process whose /proc entry is pid has rdev open.
bool processHolds(int procFd, const char* pid, dev_t rdev) {
  char path[64];
  std::snprintf(path, sizeof path, "%s/fd", pid);
  const int dirFd = openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return false;  // gone, or not ours to look at
  DIR* fds = fdopendir(dirFd);
  if (!fds) {
    close(dirFd);
    return false;
  }
  bool holds = false;
  while (const dirent* e = readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    if (isDevice(dirFd, e->d_name, rdev)) {
      holds = true;
      break;
    }
  }
  closedir(fds);
  return holds;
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
