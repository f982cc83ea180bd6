/*
 * Runs a background thread that plays the station side of a raw pseudo-terminal. Bytes the driver
 * writes are fed either to every simulator or to a foreign callback. Each frame becomes a
 * LineEvent, and its reply is queued as a Job whose bytes carry their own due times. Shared state
 * is guarded by mu_; Run holds it except while it waits in ppoll, and an eventfd wakes it when
 * state changes. Open starts the thread through Start or StartForeign. Stop joins it, closes
 * everything and hands back the first simulator.
 */
#include "tests/support/sim_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/support/station_frames.h"

namespace tavro::test {
namespace {

// All times in this file are steady_clock nanoseconds, and kMs is one millisecond in those units.
constexpr std::int64_t kMs = 1'000'000;
// A partial request is given up after this much silence.
constexpr std::int64_t kFrameIdleNs = 100 * kMs;
// A delayed reply is paced so that it takes at most this long on the line;
// the pace is drawn from kDelays.
constexpr std::uint32_t kDelayBudgetMs = 600;
constexpr std::uint32_t kDelays[] = {2, 8, 20, 45};
// A line that takes no more bytes is tried again after this.
constexpr std::int64_t kRetryWriteNs = 2 * kMs;
// A half-duplex line is looked at this often for its release.
constexpr std::int64_t kReleasePollNs = 20'000;
// How long Release waits for the half-duplex release after a job's earliest time before falling
// back to the request's end.
constexpr std::int64_t kReleaseWaitNs = 2'000 * kMs;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A frame that no station could take, through no fault of the station set.
bool isBad(plcsim::FrameStatus status) {
  return status != plcsim::FrameStatus::kAccepted && status != plcsim::FrameStatus::kNotServed;
}

}  // namespace

// Only stations, ackWrites, replyChecksum and seed are copied. Every other setting keeps its
// default-constructed value.
plcsim::SimConfig CleanConfig(const plcsim::SimConfig& from) {
  plcsim::SimConfig clean;
  clean.stations = from.stations;
  clean.ackWrites = from.ackWrites;
  clean.replyChecksum = from.replyChecksum;
  clean.seed = from.seed;
  return clean;
}

bool Transplant(const plcsim::Simulator& from, plcsim::Simulator& to) {
  std::vector<plcsim::Outcome> discard;
  bool ok = true;
  // Stations are numbered from 1 to kMaxStation inclusive.
  for (int s = 1; s <= plcsim::kMaxStation; ++s) {
    const auto memory = from.Memory(s);
    plcsim::Preset all;
    all.station = s;
    all.address = 0;
    all.bytes.assign(memory.begin(), memory.end());
    // ApplyPreset is called before && ok, so a failure still leaves the remaining stations copied.
    ok = to.ApplyPreset(all) && ok;
    if (!from.IsReset(s)) continue;
    const Bytes reset = resetRequest(static_cast<std::uint8_t>(s));
    // The reset request is fed until the target reports the station reset, at most 64 times. The
    // outcomes are thrown away.
    for (int attempt = 0; attempt < 64 && !to.IsReset(s); ++attempt) {
      discard.clear();
      to.Feed(reset, discard);
    }
    ok = to.IsReset(s) && ok;
  }
  return ok;
}

bool ReadsAsGoodFrame(std::span<const std::uint8_t> line) {
  // line[1] is the logical length including the checksum. A frame shorter than 6 is refused before
  // any byte is read.
  if (line.size() < 6 || line[0] != 0x02 || line[2] != 0x10 || line[4] != 0x80 || line[1] < 6)
    return false;
  const std::size_t length = line[1];
  Bytes logical(line.begin(), line.begin() + 5);
  std::size_t at = 5;
  // Each 0x02 in the body must be followed by 0x00, which is skipped. A cut-off frame or a
  // different follower makes the check fail.
  while (logical.size() < length) {
    if (at == line.size()) return false;  // a receiver would wait for more
    const std::uint8_t b = line[at++];
    logical.push_back(b);
    if (b == 0x02 && (at == line.size() || line[at++] != 0x00)) return false;
  }
  // The sum covers the first length-1 logical bytes and must equal the last one. Bytes after the
  // frame are not looked at.
  return frameSum(Bytes(logical.begin(), logical.begin() + static_cast<long>(length - 1))) ==
         logical.back();
}

SimLine::SimLine(std::uint64_t seed) : rngState_(seed) {}

SimLine::~SimLine() {
  Stop();
}

std::uint32_t SimLine::NextRandom(std::uint32_t below) {
  // The state is advanced by a fixed step and mixed, so a given seed gives the same sequence of
  // pacing choices. The result is taken modulo below, which must not be 0.
  std::uint64_t z = (rngState_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::uint32_t>((z ^ (z >> 31)) % below);
}

bool SimLine::Open(std::string& error) {
  if (!pty_.open(true)) {
    error = std::string("openpty: ") + std::strerror(errno);
    return false;
  }
  (void)fcntl(pty_.master(), F_SETFL, fcntl(pty_.master(), F_GETFL) | O_NONBLOCK);
  // Writes to this descriptor break Run out of ppoll after state it waits on has changed.
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  stop_ = false;
  // lastInput_ starts at now, so the idle-flush test in Run cannot fire at once.
  lastInput_ = nowNs();
  thread_ = std::thread([this] { Run(); });
  return true;
}

bool SimLine::Start(std::unique_ptr<plcsim::Simulator> sim, std::string& error) {
  std::vector<std::unique_ptr<plcsim::Simulator>> sims;
  sims.push_back(std::move(sim));
  return Start(std::move(sims), error);
}

bool SimLine::Start(std::vector<std::unique_ptr<plcsim::Simulator>> sims, std::string& error) {
  // Refuses an empty list or a list with any null simulator.
  if (sims.empty() || std::find(sims.begin(), sims.end(), nullptr) != sims.end()) {
    error = "no simulator to serve the line";
    return false;
  }
  sims_ = std::move(sims);
  // One outcome list per simulator, reused by every Decode.
  outcomes_.assign(sims_.size(), {});
  return Open(error);
}

bool SimLine::StartForeign(ForeignStation station, std::string& error) {
  foreign_ = std::move(station);
  return Open(error);
}

std::unique_ptr<plcsim::Simulator> SimLine::Stop() {
  // The thread exists only after a successful Open. stop_ is set under the lock and Wake breaks
  // the ppoll, so the loop sees the flag before it waits again.
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> guard(mu_);
      stop_ = true;
    }
    Wake();
    thread_.join();
  }
  // The descriptors are closed only after the join, so the thread never uses one that is being
  // closed.
  pty_.closeMaster();
  pty_.closeSlave();
  closeFd(wake_);
  jobs_.clear();
  // The first simulator is returned; any others are destroyed with sims_.
  std::unique_ptr<plcsim::Simulator> first = sims_.empty() ? nullptr : std::move(sims_[0]);
  sims_.clear();
  return first;
}

std::unique_ptr<plcsim::Simulator> SimLine::Swap(std::unique_ptr<plcsim::Simulator> next) {
  std::lock_guard<std::mutex> guard(mu_);
  // at(0) throws std::out_of_range when there is no simulator. The lock means the thread sees
  // either the old simulator or the new one, never neither.
  std::swap(sims_.at(0), next);
  return next;
}

bool SimLine::Preset(const plcsim::Preset& preset) {
  std::lock_guard<std::mutex> guard(mu_);
  // The preset goes to the first simulator whose station set includes the station. If none does,
  // the first simulator takes it.
  if (sims_.empty() || preset.station < 1 || preset.station > plcsim::kMaxStation) return false;
  for (const auto& sim : sims_)
    if (sim->config().stations.test(static_cast<std::size_t>(preset.station)))
      return sim->ApplyPreset(preset);
  return sims_[0]->ApplyPreset(preset);
}

std::vector<std::uint8_t> SimLine::MemoryOf(int station, std::size_t address, std::size_t n) {
  std::lock_guard<std::mutex> guard(mu_);
  if (sims_.empty() || station < 1 || station > plcsim::kMaxStation) return {};
  const plcsim::Simulator* server = sims_[0].get();
  for (const auto& sim : sims_) {
    if (sim->config().stations.test(static_cast<std::size_t>(station))) {
      server = sim.get();
      break;
    }
  }
  const auto memory = server->Memory(station);
  // The copy is cut at the end of memory: address 10 and n 100 on a 50-byte memory give 40 bytes.
  if (address >= memory.size()) return {};
  const auto from = memory.begin() + static_cast<long>(address);
  return std::vector<std::uint8_t>(from,
                                   from + static_cast<long>(std::min(n, memory.size() - address)));
}

void SimLine::Wake() {
  if (wake_ < 0) return;
  const std::uint64_t one = 1;
  // Adds 1 to the eventfd counter. A failed write is ignored.
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

bool SimLine::Quiesce(int limitMs) {
  const std::int64_t end = nowNs() + limitMs * kMs;
  int stillFor = 0;
  for (;;) {
    bool idle;
    {
      std::lock_guard<std::mutex> guard(mu_);
      int waiting = 0;
      // Unread bytes count only while reading_ is on, since otherwise Run leaves them in the
      // terminal on purpose.
      const bool input = pty_.master() >= 0 && reading_ &&
                         ioctl(pty_.master(), FIONREAD, &waiting) == 0 && waiting > 0;
      const bool busy = !sims_.empty() && sims_[0]->Busy();
      idle = jobs_.empty() && !busy && !input;
    }
    // Idle twice in a row: bytes the driver wrote last may still be on
    // their way through the terminal's buffers at the first look.
    stillFor = idle ? stillFor + 1 : 0;
    if (stillFor >= 2) return true;
    if (nowNs() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool SimLine::RepliesPending() {
  std::lock_guard<std::mutex> guard(mu_);
  return !jobs_.empty();
}

void SimLine::TakeEvents(std::vector<LineEvent>& out) {
  out.clear();
  std::lock_guard<std::mutex> guard(mu_);
  // eventsTaken_ counts every event handed out, so event numbers keep rising across calls, and
  // EventOf turns them into indices into events_.
  eventsTaken_ += events_.size();
  std::swap(out, events_);
}

std::size_t SimLine::BadFrames() {
  std::lock_guard<std::mutex> guard(mu_);
  return badFrames_;
}

void SimLine::HangUpOnNextRequest() {
  std::lock_guard<std::mutex> guard(mu_);
  hangUpNext_ = true;
}

void SimLine::CutReplies(int count, std::size_t keep) {
  std::lock_guard<std::mutex> guard(mu_);
  // The next count replies are cut to keep bytes each. With keep 0 those requests get no reply at
  // all.
  cutCount_ = count;
  cutKeep_ = keep;
}

void SimLine::DelayReplies(int count, std::uint32_t ms) {
  // A negative count queues no delays.
  DelayReplies(std::vector<std::uint32_t>(static_cast<std::size_t>(std::max(count, 0)), ms));
}

void SimLine::DelayReplies(std::vector<std::uint32_t> ms) {
  std::lock_guard<std::mutex> guard(mu_);
  // Each entry is used up by one reply, in order.
  lateMs_.assign(ms.begin(), ms.end());
}

void SimLine::SetReading(bool on) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    reading_ = on;
  }
  Wake();
}

std::size_t SimLine::FillTowardsFarEnd() {
  std::lock_guard<std::mutex> guard(mu_);
  const int slave = pty_.slave();
  if (slave < 0) return 0;
  const int flags = fcntl(slave, F_GETFL);
  (void)fcntl(slave, F_SETFL, flags | O_NONBLOCK);
  std::vector<std::uint8_t> block(4096, 0x55);
  std::size_t total = 0;
  // The terminal moves bytes on to the far end's buffer in the background,
  // which makes room again, and a buffer that refuses a large write may
  // still take a small one: fill with ever smaller writes until two rounds
  // in a row find no room at all.
  for (int idle = 0; idle < 2;) {
    std::size_t round = 0;
    for (const std::size_t size :
         {std::size_t{4096}, std::size_t{256}, std::size_t{16}, std::size_t{1}}) {
      for (;;) {
        const ssize_t n = ::write(slave, block.data(), size);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)fcntl(slave, F_SETFL, flags);
  return total;
}

bool SimLine::hungUp() {
  std::lock_guard<std::mutex> guard(mu_);
  return hungUp_;
}

void SimLine::HangUp() {
  // Closing the master hangs up the line for the driver. Queued replies are dropped, and the
  // pending hang-up request is cleared so it fires only once. Take calls this with mu_ held.
  pty_.closeMaster();
  pty_.closeSlave();
  jobs_.clear();
  hungUp_ = true;
  hangUpNext_ = false;
}

void SimLine::Run() {
  // Paced answers are timed to the microsecond: no timer slack here.
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  // The lock is held for the whole loop except during ppoll.
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    // Release returns the next time it wants to look again, or 0 when no job is waiting for its
    // release.
    const std::int64_t lookAgain = Release(nowNs());
    SendDue();
    const std::int64_t now = nowNs();
    std::int64_t timeoutNs = -1;
    auto until = [&](std::int64_t t) {
      // Each wait is clamped to between 0 and 60 s, and timeoutNs keeps the smallest. -1 means
      // nothing is due and ppoll waits without a limit.
      const std::int64_t left = std::clamp<std::int64_t>(t - now, 0, 60'000 * kMs);
      if (timeoutNs < 0 || left < timeoutNs) timeoutNs = left;
    };
    if (lookAgain != 0) until(lookAgain);
    if (!jobs_.empty() && jobs_.front().released) {
      const Job& j = jobs_.front();
      // The next byte's due time, or a retry after kRetryWriteNs when that byte is already overdue
      // because the line refused it.
      until(j.due[j.sent] > now ? j.due[j.sent] : now + kRetryWriteNs);
    }
    const bool busy = !sims_.empty() && sims_[0]->Busy();
    // A simulator holding a partial frame needs a wake-up when the idle limit passes, so the frame
    // can be flushed.
    if (busy) until(lastInput_ + kFrameIdleNs);

    const int master = pty_.master();
    // While reading_ is off the master is not polled, so the driver's bytes wait in the terminal.
    pollfd fds[2] = {{wake_, POLLIN, 0}, {master, static_cast<short>(reading_ ? POLLIN : 0), 0}};
    const nfds_t count = master >= 0 && reading_ ? 2 : 1;
    const timespec wait{static_cast<time_t>(timeoutNs / 1'000'000'000),
                        static_cast<long>(timeoutNs % 1'000'000'000)};
    // Other threads can change state during the wait; they call Wake afterwards.
    lock.unlock();
    const int ready = ::ppoll(fds, count, timeoutNs < 0 ? nullptr : &wait, nullptr);
    lock.lock();
    // A failed ppoll, such as one interrupted by a signal, just goes round again.
    if (ready < 0) continue;
    if (fds[0].revents & POLLIN) {
      std::uint64_t v = 0;
      [[maybe_unused]] ssize_t n = ::read(wake_, &v, sizeof v);
    }
    // The conditions are checked again after relocking, because the master may have closed or
    // reading may have been turned off during the wait.
    if (count == 2 && pty_.master() >= 0 && reading_ &&
        (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
      HandleInput();
    // After kFrameIdleNs of silence, the simulators are flushed so the partial frame is reported
    // and recorded.
    if (!sims_.empty() && sims_[0]->Busy() && nowNs() - lastInput_ >= kFrameIdleNs) {
      arrived_ = nowNs();
      Decode({}, true);
    }
  }
}

void SimLine::HandleInput() {
  std::uint8_t buf[512];
  while (pty_.master() >= 0) {
    // The loop reads until the non-blocking master runs dry.
    const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EIO) {
      // Every slave descriptor is gone: keep one open again, as a station
      // line stays up between clients.
      pty_.reopenSlave();
      return;
    }
    if (n <= 0) return;
    // arrived_ marks when this chunk came in, and the events made from it carry that time.
    lastInput_ = arrived_ = nowNs();
    const std::span<const std::uint8_t> received(buf, static_cast<std::size_t>(n));
    if (foreign_) {
      answers_.clear();
      // The callback fills answers_. Each answer becomes an accepted event with its reply
      // scheduled.
      foreign_(received, answers_);
      for (const ForeignAnswer& a : answers_) TakeForeign(a);
    } else {
      Decode(received, false);
    }
  }
}

void SimLine::Decode(std::span<const std::uint8_t> bytes, bool flush) {
  // Every simulator is fed the same bytes, each into its own outcome list.
  for (std::size_t k = 0; k < sims_.size(); ++k) {
    outcomes_[k].clear();
    if (flush)
      sims_[k]->Flush(outcomes_[k]);
    else
      sims_[k]->Feed(bytes, outcomes_[k]);
  }
  if (sims_.empty()) return;
  // The simulators parse alike, whatever stations they serve: their
  // outcomes come one per frame, in the same order.
  for (std::size_t i = 0; i < outcomes_[0].size(); ++i) {
    // The first simulator's outcome is the default. The first simulator, in order, that accepted
    // the frame replaces it.
    const plcsim::Outcome* chosen = &outcomes_[0][i];
    for (const auto& list : outcomes_) {
      if (i < list.size() && list[i].frame.status == plcsim::FrameStatus::kAccepted) {
        chosen = &list[i];
        break;
      }
    }
    // After a hang-up, the remaining outcomes of this chunk are not processed.
    if (!Take(*chosen)) return;
  }
}

bool SimLine::Take(const plcsim::Outcome& o) {
  const plcsim::RequestFrame& f = o.frame;
  LineEvent e;
  e.status = f.status;
  e.station = f.station;
  e.command = f.command;
  e.index = f.index;
  e.count = f.count;
  e.address = f.address;
  e.data = f.data;
  e.requestBytes = f.raw.size();
  e.requestNs = arrived_;
  // A request that triggers the armed hang-up is recorded without a reply, and the line is closed.
  if (f.status == plcsim::FrameStatus::kAccepted && hangUpNext_) {
    Record(std::move(e));
    HangUp();
    return false;
  }
  if (o.reply) {
    const plcsim::Reply& r = *o.reply;
    e.kind = r.kind;
    e.code = r.code;
    e.fault = r.fault;
    e.replyBytes = r.bytes.size();
    // The flag marks a garbled reply that still passes ReadsAsGoodFrame, so a receiver cannot see
    // the damage.
    e.unseenDamage = r.fault == plcsim::Fault::kGarble && ReadsAsGoodFrame(r.bytes);
    Schedule(r.bytes, r.byteDelayMs, e);
  }
  Record(std::move(e));
  return true;
}

void SimLine::TakeForeign(const ForeignAnswer& a) {
  LineEvent e;
  e.status = plcsim::FrameStatus::kAccepted;
  e.requestBytes = a.requestBytes;
  e.requestNs = arrived_;
  e.replyBytes = a.bytes.size();
  Schedule(a.bytes, 0, e);
  Record(std::move(e));
}

void SimLine::Record(LineEvent event) {
  if (isBad(event.status)) ++badFrames_;
  events_.push_back(std::move(event));
}

LineEvent* SimLine::EventOf(std::uint64_t number) {
  if (number < eventsTaken_) return nullptr;
  const std::uint64_t i = number - eventsTaken_;
  return i < events_.size() ? &events_[static_cast<std::size_t>(i)] : nullptr;
}

void SimLine::Schedule(std::vector<std::uint8_t> bytes, std::uint32_t byteDelayMs,
                       LineEvent& event) {
  if (bytes.empty()) return;
  Job job;
  job.bytes = std::move(bytes);
  // A cut applies to the next cutCount_ replies, one each.
  if (cutCount_ > 0) {
    --cutCount_;
    if (job.bytes.size() > cutKeep_) job.bytes.resize(cutKeep_);
    event.cut = true;
  }
  // A reply cut to nothing counts as not replied and is never scheduled.
  event.replied = !job.bytes.empty();
  if (job.bytes.empty()) return;
  std::uint32_t delay = 0;
  // The simulator only asks for a byte delay; the real one is drawn from kDelays and capped so the
  // reply fits kDelayBudgetMs. For example, a 30-byte reply caps at 20 ms, so a draw of 45 becomes
  // 20. A 700-byte reply caps at 0, which is raised to 1.
  if (byteDelayMs != 0) {
    delay = kDelays[NextRandom(std::size(kDelays))];
    const auto cap = static_cast<std::uint32_t>(kDelayBudgetMs / job.bytes.size());
    delay = std::max<std::uint32_t>(1, std::min(delay, cap));
  }
  if (delay != 0) event.byteDelayMs = delay;
  // A queued late delay is added before the first byte, and event.byteDelayMs is overwritten with
  // it.
  if (!lateMs_.empty()) {
    job.extraNs = lateMs_.front() * kMs;
    event.byteDelayMs = lateMs_.front();
    lateMs_.pop_front();
  }
  // Each byte follows the previous one after one byte time on the line plus the drawn delay.
  job.stepNs = pace_.byteNs + delay * kMs;
  job.writeNs = pace_.requestStartNs ? pace_.requestStartNs() : arrived_;
  // This is when the request's last byte would have left the line at byteNs per byte.
  job.requestEndNs = job.writeNs + static_cast<std::int64_t>(event.requestBytes) * pace_.byteNs;
  job.event = eventsTaken_ + events_.size();  // the event about to be recorded
  event.requestNs = job.writeNs;
  // Without a release hook the answer is timed straight from the request's end.
  if (!pace_.releasedNs) {
    StartAnswer(job, job.requestEndNs);
    event.releaseNs = job.requestEndNs;
  }
  jobs_.push_back(std::move(job));
}

std::int64_t SimLine::Release(std::int64_t now) {
  for (Job& j : jobs_) {
    if (j.released) continue;
    // A job waits at least until the request's end and holdNs after its write.
    const std::int64_t notBefore = std::max(j.requestEndNs, j.writeNs + pace_.holdNs);
    // Jobs are released in order, so an unreleased job holds back all the jobs behind it.
    if (now < notBefore) return notBefore;
    const std::int64_t drop = pace_.releasedNs();
    std::int64_t release = j.requestEndNs;
    // A release reported after the write starts the answer no earlier than the request's end.
    // Without one, Release keeps polling for kReleaseWaitNs and then falls back to the request's
    // end.
    if (drop >= j.writeNs) {
      release = std::max(j.requestEndNs, drop);
    } else if (now < notBefore + kReleaseWaitNs) {
      return now + kReleasePollNs;
    }
    StartAnswer(j, release);
    if (LineEvent* e = EventOf(j.event)) e->releaseNs = release;
  }
  return 0;
}

void SimLine::StartAnswer(Job& job, std::int64_t releaseNs) {
  job.released = true;
  // Replies never overlap: a reply starts after the previous one's last due time. For example,
  // release 1000, turnaround 200 and lineFreeAt_ 1500 give t=1500, and three bytes at step 100 are
  // due at 1600, 1700 and 1800.
  std::int64_t t = std::max(releaseNs + pace_.turnaroundNs + job.extraNs, lineFreeAt_);
  job.due.clear();
  for (std::size_t i = 0; i < job.bytes.size(); ++i) {
    t += job.stepNs;
    job.due.push_back(t);
  }
  lineFreeAt_ = t;
}

void SimLine::SendDue() {
  while (!jobs_.empty()) {
    if (pty_.master() < 0) {
      jobs_.clear();
      return;
    }
    Job& j = jobs_.front();
    if (!j.released) return;
    const std::int64_t now = nowNs();
    std::size_t end = j.sent;
    while (end < j.bytes.size() && j.due[end] <= now) ++end;
    if (end == j.sent) return;
    const ssize_t n = ::write(pty_.master(), j.bytes.data() + j.sent, end - j.sent);
    if (n < 0) {
      if (errno == EINTR) continue;
      // On a full buffer the rest waits, and Run retries after kRetryWriteNs.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      jobs_.pop_front();  // the line is gone: the reply with it
      continue;
    }
    j.sent += static_cast<std::size_t>(n);
    // Events already taken by TakeEvents are no longer updated.
    if (LineEvent* e = EventOf(j.event)) {
      e->lastDueNs = j.due[j.sent - 1];
      e->lastSentNs = nowNs();
    }
    if (j.sent == j.bytes.size()) jobs_.pop_front();
  }
}

}  // namespace tavro::test
