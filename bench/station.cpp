#include "station.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "syscount.h"

namespace bench {
namespace {

std::atomic<std::int64_t> rtsDropNs{0};

void SleepUntil(std::int64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

constexpr std::size_t kLogCapacity = 1 << 16;
constexpr std::int64_t kDropPollNs = 20'000;         // how often the station looks for RTS
constexpr std::int64_t kDropWaitNs = 2'000'000'000;  // and for how long at most

}  // namespace

void NoteRtsDrop(std::int64_t ns) {
  rtsDropNs.store(ns);
}

PacedStation::PacedStation(Responder& responder, LineModel model)
    : responder_(responder), model_(model) {
  log_.resize(kLogCapacity);
}

PacedStation::~PacedStation() {
  Stop();
}

bool PacedStation::Start(std::string& error) {
  termios raw{};
  cfmakeraw(&raw);
  char name[128] = {};
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, name, &raw, nullptr) != 0) {
    error = std::string("openpty: ") + std::strerror(errno);
    return false;
  }
  (void)fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  (void)fcntl(master, F_SETFD, FD_CLOEXEC);
  (void)fcntl(slave, F_SETFD, FD_CLOEXEC);
  master_ = master;
  keep_ = slave;
  slavePath_ = name;
  portName_ = slavePath_.rfind("/dev/", 0) == 0 ? slavePath_.substr(5) : slavePath_;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void PacedStation::Stop() {
  if (thread_.joinable()) {
    stop_ = true;
    thread_.join();
  }
  if (master_ >= 0) close(master_);
  if (keep_ >= 0) close(keep_);
  master_ = keep_ = -1;
}

bool PacedStation::Quiesce() {
  const std::int64_t until = syscount::NowNs() + 2'000'000'000;
  while (logged_.load() != begun_.load()) {
    if (syscount::NowNs() > until) return false;
    SleepUntil(syscount::NowNs() + 200'000);
  }
  return true;
}

void PacedStation::ClearExchanges() {
  begun_ = 0;
  logged_ = 0;
}

void PacedStation::Run() {
  // Answers are timed to the microsecond: no timer slack for this thread.
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  std::vector<std::uint8_t> buf(512);
  std::vector<Answer> answers;
  while (!stop_) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = read(master_, buf.data(), buf.size());
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EINTR) SleepUntil(syscount::NowNs() + 1'000'000);
      continue;
    }
    answers.clear();
    responder_.Feed(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)),
                    answers);
    for (const Answer& a : answers) AnswerOne(a);
  }
}

void PacedStation::AnswerOne(const Answer& answer) {
  const std::size_t slot = begun_.fetch_add(1);
  const std::int64_t byteNs = model_.ByteNs();
  const std::int64_t writeNs = syscount::MasterWriteNs();
  const std::int64_t requestEnd = writeNs + static_cast<std::int64_t>(answer.requestBytes) * byteNs;
  std::int64_t release = requestEnd;
  if (model_.rtsGated) {
    SleepUntil(std::max(requestEnd, writeNs + model_.holdNs));
    const std::int64_t giveUp = syscount::NowNs() + kDropWaitNs;
    while (rtsDropNs.load() < writeNs && !stop_ && syscount::NowNs() < giveUp)
      SleepUntil(syscount::NowNs() + kDropPollNs);
    const std::int64_t drop = rtsDropNs.load();
    if (drop >= writeNs) release = std::max(requestEnd, drop);
  }
  const std::int64_t start = release + model_.turnaroundNs;
  Exchange e;
  e.requestBytes = answer.requestBytes;
  e.replyBytes = static_cast<std::uint32_t>(answer.bytes.size());
  e.writeNs = writeNs;
  e.releaseNs = release;
  for (std::size_t i = 0; i < answer.bytes.size() && !stop_; ++i) {
    const std::int64_t due = start + static_cast<std::int64_t>(i + 1) * byteNs;
    SleepUntil(due);
    if (!WriteByte(answer.bytes[i])) break;
    e.lastDueNs = due;
    e.lastWrittenNs = syscount::NowNs();
  }
  if (slot < log_.size()) log_[slot] = e;
  logged_.fetch_add(1);
}

bool PacedStation::WriteByte(std::uint8_t byte) {
  for (int tries = 0; tries < 1000; ++tries) {
    const ssize_t n = write(master_, &byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{master_, POLLOUT, 0};
    (void)poll(&p, 1, 10);
  }
  return false;
}

}  // namespace bench
