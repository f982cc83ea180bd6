/*
 * Wraps a pseudo-terminal pair. open makes the pair and records the slave's path. The slave can be
 * closed and reopened by that path. send and receive act on the master as the far end: send loops
 * until every byte is written, and receive polls against one overall deadline. The destructor
 * closes whatever descriptors are still open.
 */
#include "tests/support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace tavro::test {

Pty::~Pty() {
  closeSlave();
  closeMaster();
}

bool Pty::open(bool raw) {
  // The name, termios and window-size arguments are null, so the slave starts with the system's
  // default settings.
  if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return false;
  (void)fcntl(master_, F_SETFD, FD_CLOEXEC);
  (void)fcntl(slave_, F_SETFD, FD_CLOEXEC);
  char buf[64];
  // On failure here both descriptors stay open, and the destructor closes them.
  if (ptsname_r(master_, buf, sizeof buf) != 0) return false;
  path_ = buf;
  return !raw || makeRaw();
}

bool Pty::makeRaw() {
  termios raw{};
  if (tcgetattr(slave_, &raw) != 0) return false;
  cfmakeraw(&raw);
  // cfmakeraw leaves the flags alone, so CLOCAL and CREAD are set here. CLOCAL ignores modem
  // control lines, and CREAD enables the receiver.
  raw.c_cflag |= CLOCAL | CREAD;
  return tcsetattr(slave_, TCSANOW, &raw) == 0;
}

std::string Pty::name() const {
  // Only a leading "/dev/" is removed: "/dev/pts/3" gives "pts/3", and any other path comes back
  // unchanged.
  return path_.rfind("/dev/", 0) == 0 ? path_.substr(5) : path_;
}

void Pty::closeSlave() {
  if (slave_ >= 0) ::close(slave_);
  slave_ = -1;
}

void Pty::closeMaster() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

bool Pty::reopenSlave() {
  closeSlave();
  // O_NOCTTY keeps the test process from taking the terminal as its controlling terminal.
  slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  return slave_ >= 0;
}

bool Pty::send(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried. A write of 0 bytes or any other error gives up with false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Pty::receive(std::size_t n, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  std::string got;
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got.size() < n) {
    // The time left is recomputed every round, so all the waits together stay within timeoutMs.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{master_, POLLIN, 0};
    // A poll that times out or fails goes back to the time check, which ends the loop once the
    // deadline passes.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    // No more than the bytes still missing are read, so the result never exceeds n.
    const ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - got.size()));
    // End of file or a read error, such as EIO after the slave side is gone, returns what arrived
    // so far.
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

termios Pty::slaveTermios() const {
  termios t{};
  tcgetattr(master_, &t);  // on the master, these are the slave's settings
  return t;
}

}  // namespace tavro::test
