/*
 * Runs simulated stations behind a pseudo-terminal so that a driver can open the slave side as a
 * serial port. Start opens a raw pty pair and a thread (Run) that polls the master and an eventfd.
 * Bytes read from the master go to the simulator, and each outcome is recorded as a LineEvent.
 * Replies are queued as Jobs whose bytes each carry a due time, and SendDue writes them out. The
 * test hooks (hang up, cut, delay, stop reading) are set under mu_ and read by the thread, and
 * Wake breaks its poll so a change takes effect at once. Stop joins the thread, closes the
 * descriptors and hands the simulator back.
 */
#include "tests/soak/sim_line.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

namespace tavro::soak {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// A partial request is given up after this much silence.
constexpr milliseconds kFrameIdle{100};
// A delayed reply is paced so that it takes at most this long on the line;
// the pace is drawn from kDelays.
constexpr std::uint32_t kDelayBudgetMs = 600;
// Candidate per-byte pacing in ms. Schedule caps the drawn value by the budget: a 106-byte reply
// that draws 45 gets 600/106 = 5 ms per byte, about 530 ms in all.
constexpr std::uint32_t kDelays[] = {2, 8, 20, 45};

// Resets the descriptor to -1, so closing twice, as Stop does after HangUp, does nothing the
// second time.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Keeps the stations, write acknowledgement, reply checksum and seed. Every other field, the
// forced faults among them, keeps its default.
plcsim::SimConfig CleanConfig(const plcsim::SimConfig& from) {
  plcsim::SimConfig clean;
  clean.stations = from.stations;
  clean.ackWrites = from.ackWrites;
  clean.replyChecksum = from.replyChecksum;
  clean.seed = from.seed;
  return clean;
}

// A seven-byte reset frame whose length byte 0x07 counts itself and the checksum; station 3 is
// addressed as 0x13. The checksum covers the six bytes before it.
std::vector<std::uint8_t> ResetRequest(int station) {
  std::vector<std::uint8_t> frame = {plcsim::kStx, 0x07, static_cast<std::uint8_t>(0x10 + station),
                                     plcsim::kResetIndex, 0x1B, plcsim::kResetFixed};
  frame.push_back(plcsim::FrameChecksum(frame));
  return frame;
}

// Copies all memory of stations 1 to kMaxStation, then feeds reset requests until each station
// that is reset in from is reset in to, giving up after 64 tries. A failure does not stop the copy
// of later stations. It only makes the result false: ApplyPreset is called before the && so it
// always runs.
bool Transplant(const plcsim::Simulator& from, plcsim::Simulator& to) {
  std::vector<plcsim::Outcome> discard;
  bool ok = true;
  for (int s = 1; s <= plcsim::kMaxStation; ++s) {
    const auto memory = from.Memory(s);
    plcsim::Preset all;
    all.station = s;
    all.address = 0;
    all.bytes.assign(memory.begin(), memory.end());
    ok = to.ApplyPreset(all) && ok;
    if (!from.IsReset(s)) continue;
    const std::vector<std::uint8_t> reset = ResetRequest(s);
    for (int attempt = 0; attempt < 64 && !to.IsReset(s); ++attempt) {
      discard.clear();
      to.Feed(reset, discard);
    }
    ok = to.IsReset(s) && ok;
  }
  return ok;
}

// Line bytes 0 to 4 are taken as they stand. Every later 0x02 must be followed by a stuffed 0x00,
// which is skipped. The length byte counts logical bytes, the checksum included. For length 6 and
// no stuffing, the checksum is taken over bytes 0 to 4 and compared with byte 5. Bytes after the
// frame are ignored.
bool ReadsAsGoodFrame(std::span<const std::uint8_t> line) {
  if (line.size() < 6 || line[0] != plcsim::kStx || line[2] != plcsim::kReplyStation ||
      line[4] != plcsim::kReplyMarker || line[1] < 6)
    return false;
  const std::size_t length = line[1];
  std::vector<std::uint8_t> logical(line.begin(), line.begin() + 5);
  std::size_t at = 5;
  while (logical.size() < length) {
    if (at == line.size()) return false;  // a receiver would wait for more
    const std::uint8_t b = line[at++];
    logical.push_back(b);
    if (b == plcsim::kStx && (at == line.size() || line[at++] != 0x00)) return false;
  }
  return plcsim::FrameChecksum(std::span(logical).first(length - 1)) == logical.back();
}

SimLine::SimLine(std::uint64_t seed) : rngState_(seed) {}

SimLine::~SimLine() { Stop(); }

// A splitmix64 step reduced modulo below, so below must not be zero.
std::uint32_t SimLine::NextRandom(std::uint32_t below) {
  std::uint64_t z = (rngState_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::uint32_t>((z ^ (z >> 31)) % below);
}

// On success the raw mode with CLOCAL|CREAD applies to both ends. keepSlave_ holds a slave
// descriptor of its own, so the master reads no hangup before or between clients.
bool SimLine::Start(std::unique_ptr<plcsim::Simulator> sim, std::string& error) {
  termios raw{};
  cfmakeraw(&raw);
  raw.c_cflag |= CLOCAL | CREAD;
  if (openpty(&master_, &keepSlave_, nullptr, &raw, nullptr) != 0) {
    error = std::string("openpty: ") + std::strerror(errno);
    return false;
  }
  char name[64];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    error = std::string("ptsname: ") + std::strerror(errno);
    return false;
  }
  slavePath_ = name;
  (void)fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  (void)fcntl(master_, F_SETFD, FD_CLOEXEC);
  (void)fcntl(keepSlave_, F_SETFD, FD_CLOEXEC);
  // Wake writes to this eventfd to end the thread's poll whenever a hook or stop_ changes.
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  sim_ = std::move(sim);
  stop_ = false;
  // The frame-idle deadline in Run counts from here until the first input arrives.
  lastInput_ = Clock::now();
  thread_ = std::thread([this] { Run(); });
  return true;
}

// stop_ is set under mu_ and then Wake is called, so the thread leaves its poll and sees the flag.
// Calling this a second time, as the destructor does, joins nothing and returns a null simulator.
std::unique_ptr<plcsim::Simulator> SimLine::Stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> guard(mu_);
      stop_ = true;
    }
    Wake();
    thread_.join();
  }
  closeFd(master_);
  closeFd(keepSlave_);
  closeFd(wake_);
  jobs_.clear();
  return std::move(sim_);
}

// "/dev/pts/3" becomes "pts/3"; a path outside /dev stays whole.
std::string SimLine::portName() const {
  return slavePath_.rfind("/dev/", 0) == 0 ? slavePath_.substr(5) : slavePath_;
}

// Returns the simulator that was in use. The thread takes the new one on its next turn, since it
// only touches sim_ under mu_.
std::unique_ptr<plcsim::Simulator> SimLine::Swap(std::unique_ptr<plcsim::Simulator> next) {
  std::lock_guard<std::mutex> guard(mu_);
  std::swap(sim_, next);
  return next;
}

void SimLine::Wake() {
  if (wake_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

// Idle means no queued replies, no partial frame in the simulator, and no unread bytes on the
// master. Unread bytes count only while reading_ is on. The state is checked every millisecond
// until the limit.
bool SimLine::Quiesce(int limitMs) {
  const auto end = Clock::now() + milliseconds(limitMs);
  int stillFor = 0;
  for (;;) {
    bool idle;
    {
      std::lock_guard<std::mutex> guard(mu_);
      int waiting = 0;
      const bool input =
          master_ >= 0 && reading_ && ioctl(master_, FIONREAD, &waiting) == 0 && waiting > 0;
      idle = jobs_.empty() && !(sim_ && sim_->Busy()) && !input;
    }
    // Idle twice in a row: bytes the driver wrote last may still be on
    // their way through the terminal's buffers at the first look.
    stillFor = idle ? stillFor + 1 : 0;
    if (stillFor >= 2) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

bool SimLine::RepliesPending() {
  std::lock_guard<std::mutex> guard(mu_);
  return !jobs_.empty();
}

void SimLine::TakeEvents(std::vector<LineEvent>& out) {
  out.clear();
  std::lock_guard<std::mutex> guard(mu_);
  std::swap(out, events_);
}

void SimLine::HangUpOnNextRequest() {
  std::lock_guard<std::mutex> guard(mu_);
  hangUpNext_ = true;
}

// The next count replies are cut to keep bytes. With keep 0 a reply is dropped entirely and
// event.replied stays false.
void SimLine::CutReplies(int count, std::size_t keep) {
  std::lock_guard<std::mutex> guard(mu_);
  cutCount_ = count;
  cutKeep_ = keep;
}

void SimLine::DelayReplies(int count, std::uint32_t ms) {
  DelayReplies(std::vector<std::uint32_t>(static_cast<std::size_t>(std::max(count, 0)), ms));
}

// Each entry pushes back the start of one later reply, in order. Replies after the list are sent
// without delay.
void SimLine::DelayReplies(std::vector<std::uint32_t> ms) {
  std::lock_guard<std::mutex> guard(mu_);
  lateMs_.assign(ms.begin(), ms.end());
}

void SimLine::SetReading(bool on) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    reading_ = on;
  }
  Wake();
}

// Writes 0x55 blocks into the slave side, towards the master that the thread stops polling while
// reading_ is off. The descriptor's flags are restored afterwards. mu_ is held throughout, so the
// thread cannot read meanwhile.
std::size_t SimLine::FillTowardsFarEnd() {
  std::lock_guard<std::mutex> guard(mu_);
  if (keepSlave_ < 0) return 0;
  const int flags = fcntl(keepSlave_, F_GETFL);
  (void)fcntl(keepSlave_, F_SETFL, flags | O_NONBLOCK);
  std::vector<std::uint8_t> block(4096, 0x55);
  std::size_t total = 0;
  // The terminal moves bytes on to the far end's buffer in the background,
  // which makes room again, and a buffer that refuses a large write may
  // still take a small one: fill with ever smaller writes until two rounds
  // in a row find no room at all.
  for (int idle = 0; idle < 2;) {
    std::size_t round = 0;
    for (const std::size_t size : {std::size_t{4096}, std::size_t{256}, std::size_t{16}, std::size_t{1}}) {
      for (;;) {
        const ssize_t n = ::write(keepSlave_, block.data(), size);
        if (n > 0) {
          round += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
      }
    }
    total += round;
    idle = round == 0 ? idle + 1 : 0;
    std::this_thread::sleep_for(milliseconds(20));
  }
  (void)fcntl(keepSlave_, F_SETFL, flags);
  return total;
}

bool SimLine::hungUp() {
  std::lock_guard<std::mutex> guard(mu_);
  return hungUp_;
}

// Called with mu_ held. Closing both of the line's pty descriptors gives the client's slave a
// hangup, and pending replies go with them. Clearing hangUpNext_ makes the hook fire once.
void SimLine::HangUp() {
  closeFd(master_);
  closeFd(keepSlave_);
  jobs_.clear();
  hungUp_ = true;
  hangUpNext_ = false;
}

// mu_ is held except around poll. The poll timeout is the earliest of the next reply byte's due
// time and the partial-frame deadline, or -1 to wait only for input or Wake. until adds 1 ms so
// poll does not return just short of a due time.
void SimLine::Run() {
  std::vector<plcsim::Outcome> outcomes;
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    SendDue();
    const auto now = Clock::now();
    int timeoutMs = -1;
    auto until = [&](Clock::time_point t) {
      const auto left = std::chrono::duration_cast<milliseconds>(t - now).count() + 1;
      const int ms = static_cast<int>(std::clamp<long long>(left, 0, 60000));
      if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = ms;
    };
    if (!jobs_.empty()) {
      const Job& j = jobs_.front();
      // A line that takes no more bytes is tried again shortly.
      until(j.due[j.sent] > now ? j.due[j.sent] : now + milliseconds(2));
    }
    if (sim_ && sim_->Busy()) until(lastInput_ + kFrameIdle);

    // When the master is closed or reading_ is off, only the eventfd is polled, so the driver's
    // bytes stay in the terminal's buffers.
    pollfd fds[2] = {{wake_, POLLIN, 0}, {master_, static_cast<short>(reading_ ? POLLIN : 0), 0}};
    const nfds_t count = master_ >= 0 && reading_ ? 2 : 1;
    lock.unlock();
    const int ready = ::poll(fds, count, timeoutMs);
    lock.lock();
    // A failed poll, such as an interrupted one, just starts the loop again.
    if (ready < 0) continue;
    if (fds[0].revents & POLLIN) {
      std::uint64_t v = 0;
      [[maybe_unused]] ssize_t n = ::read(wake_, &v, sizeof v);
    }
    if (count == 2 && master_ >= 0 && reading_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
      HandleInput(outcomes);
    // A frame left incomplete for kFrameIdle is given up. Its events carry only status and
    // station.
    if (sim_ && sim_->Busy() && Clock::now() - lastInput_ >= kFrameIdle) {
      outcomes.clear();
      sim_->Flush(outcomes);
      for (const plcsim::Outcome& o : outcomes) {
        LineEvent e;
        e.status = o.frame.status;
        e.station = o.frame.station;
        events_.push_back(e);
      }
    }
  }
}

// Reads the nonblocking master until a read returns no bytes. The hang-up hook fires on the first
// accepted frame: its event is kept, and the outcomes after it in the same read are dropped.
void SimLine::HandleInput(std::vector<plcsim::Outcome>& outcomes) {
  std::uint8_t buf[512];
  while (master_ >= 0) {
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EIO) {
      // Every slave descriptor is gone: keep one open again, as a station
      // line stays up between clients.
      closeFd(keepSlave_);
      keepSlave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      return;
    }
    if (n <= 0) return;
    lastInput_ = Clock::now();
    outcomes.clear();
    if (sim_) sim_->Feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), outcomes);
    for (const plcsim::Outcome& o : outcomes) {
      LineEvent e;
      e.status = o.frame.status;
      e.station = o.frame.station;
      e.command = o.frame.command;
      e.index = o.frame.index;
      if (o.frame.status == plcsim::FrameStatus::kAccepted && hangUpNext_) {
        events_.push_back(e);
        HangUp();
        return;
      }
      if (o.reply) {
        const plcsim::Reply& r = *o.reply;
        e.kind = r.kind;
        e.code = r.code;
        e.fault = r.fault;
        e.replyBytes = r.bytes.size();
        // Flags a garbled reply that would still read as a good frame, so the damage could not be
        // seen on the line.
        e.unseenDamage = r.fault == plcsim::Fault::kGarble && ReadsAsGoodFrame(r.bytes);
        Schedule(r, e);
      }
      events_.push_back(e);
    }
  }
}

// A reply starts no earlier than lineFreeAt_, so replies never overlap on the line. For 5 bytes at
// 8 ms starting at T, the bytes are due at T+8 through T+40 and lineFreeAt_ becomes T+40. With no
// pacing every byte is due at the start. A late delay moves the start, and byteDelayMs then
// records that delay instead of the pacing.
void SimLine::Schedule(const plcsim::Reply& reply, LineEvent& event) {
  if (reply.bytes.empty()) return;
  Job job;
  job.bytes = reply.bytes;
  if (cutCount_ > 0) {
    --cutCount_;
    if (job.bytes.size() > cutKeep_) job.bytes.resize(cutKeep_);
    event.cut = true;
  }
  event.replied = !job.bytes.empty();
  if (job.bytes.empty()) return;
  std::uint32_t delay = 0;
  if (reply.byteDelayMs != 0) {
    delay = kDelays[NextRandom(std::size(kDelays))];
    const auto cap = static_cast<std::uint32_t>(kDelayBudgetMs / job.bytes.size());
    delay = std::max<std::uint32_t>(1, std::min(delay, cap));
  }
  if (delay != 0) event.byteDelayMs = delay;
  auto now = Clock::now();
  if (!lateMs_.empty()) {
    now += milliseconds(lateMs_.front());
    event.byteDelayMs = lateMs_.front();
    lateMs_.pop_front();
  }
  auto t = std::max(now, lineFreeAt_);
  for (std::size_t i = 0; i < job.bytes.size(); ++i) {
    t += milliseconds(delay);
    job.due.push_back(t);
  }
  lineFreeAt_ = t;
  jobs_.push_back(std::move(job));
}

// All bytes now due go out in one write, and a partial write continues on the next pass. When the
// line is full this returns, and Run tries again about 2 ms later.
void SimLine::SendDue() {
  while (!jobs_.empty()) {
    if (master_ < 0) {
      jobs_.clear();
      return;
    }
    Job& j = jobs_.front();
    const auto now = Clock::now();
    std::size_t end = j.sent;
    while (end < j.bytes.size() && j.due[end] <= now) ++end;
    if (end == j.sent) return;
    const ssize_t n = ::write(master_, j.bytes.data() + j.sent, end - j.sent);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      jobs_.pop_front();  // the line is gone: the reply with it
      continue;
    }
    j.sent += static_cast<std::size_t>(n);
    if (j.sent == j.bytes.size()) jobs_.pop_front();
  }
}

}  // namespace tavro::soak
