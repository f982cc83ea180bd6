/*
 * Emulates up to 16 PLC stations on the master side of a pseudo-terminal whose slave side the
 * program under test opens. The constructor opens the pty and starts a thread running serve, which
 * collects incoming bytes; handleInput cuts complete frames out of them, checks stuffing and
 * checksum, and hands each request to answer, which logs it and replies from that station's
 * memory, an error code or silence. Per-station memory, the silent set, error codes and the
 * request log are shared with the test thread under lock_, while badFrames_ and stop_ are atomics.
 * Destruction sets stop_ and joins the thread before closing the descriptors.
 */
#include "station.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kpxhost_test {

// Each step rotates the accumulator left by one bit in 8 bits, then adds the byte with end-around
// carry. For {0x02, 0x06}: 0 becomes 0x02, then rotates to 0x04 and adds 0x06, giving 0x0A. A
// result of 0x02 is replaced by 0xFD, so a checksum byte never equals the STX that handleInput
// resynchronises on.
std::uint8_t frameChecksum(const std::uint8_t* bytes, std::size_t n) {
  unsigned acc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc = ((acc << 1) | (acc >> 7)) & 0xFFu;
    const unsigned sum = acc + bytes[i];
    acc = sum > 0xFF ? sum - 0xFF : sum;
  }
  return acc == 0x02 ? 0xFD : static_cast<std::uint8_t>(acc);
}

Station::Station() {
  char name[128];
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  // Close-on-exec keeps a spawned kpxhost from inheriting the station's own ends of the pty.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  termios t{};
  tcgetattr(slave_, &t);
  // Raw mode passes every byte unchanged, with no echo or line editing to disturb frames.
  cfmakeraw(&t);
  tcsetattr(slave_, TCSANOW, &t);
  // "/dev/pts/N": the driver looks names without a leading '/' up in /dev.
  portName_ = std::string(name).substr(std::strlen("/dev/"));
  // Each of the 16 stations gets 8704 zero bytes; every access goes through at(), which checks
  // against that size.
  for (auto& m : memory_) m.assign(8192 + 512, 0);
  // The thread starts last, after the memory it reads is in place.
  thread_ = std::thread([this] { serve(); });
}

Station::~Station() {
  stop_ = true;
  // Joining before the close calls keeps the thread from polling or writing a closed descriptor.
  thread_.join();
  close(master_);
  close(slave_);
}

void Station::setBytes(int station, std::uint16_t address, const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  for (std::size_t i = 0; i < bytes.size(); ++i) memory_[station].at(address + i) = bytes[i];
}

std::uint8_t Station::byte(int station, std::uint16_t address) {
  std::lock_guard<std::mutex> guard(lock_);
  return memory_[station].at(address);
}

void Station::setSilent(int station) {
  std::lock_guard<std::mutex> guard(lock_);
  silent_.insert(station);
}

void Station::setPlcError(int station, std::uint8_t code) {
  std::lock_guard<std::mutex> guard(lock_);
  plcError_[station] = code;
}

std::vector<Request> Station::requests() {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

void Station::clearRequests() {
  std::lock_guard<std::mutex> guard(lock_);
  requests_.clear();
}

void Station::serve() {
  std::vector<std::uint8_t> input;
  while (!stop_) {
    pollfd pfd{master_, POLLIN, 0};
    // The 10 ms timeout bounds how long the destructor waits for stop_ to be seen.
    const int ready = poll(&pfd, 1, 10);
    if (ready <= 0 || !(pfd.revents & POLLIN)) continue;
    std::uint8_t buffer[256];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) continue;
    // input persists across reads, so a frame split over several reads is completed later.
    input.insert(input.end(), buffer, buffer + n);
    handleInput(input);
  }
}

void Station::handleInput(std::vector<std::uint8_t>& in) {
  for (;;) {
    // Resynchronise on STX.
    std::size_t skip = 0;
    while (skip < in.size() && in[skip] != 0x02) ++skip;
    if (skip > 0) {
      // Each run of skipped bytes counts once, however long it is.
      ++badFrames_;
      in.erase(in.begin(), in.begin() + static_cast<long>(skip));
    }
    if (in.size() < 5) return;

    Request r;
    // Bytes 1 to 4 are length, station plus 0x10, index and command. A station byte below 0x10
    // wraps to 240 or more, which answer logs but never answers.
    r.station = static_cast<std::uint8_t>(in[2] - 0x10);
    r.index = in[3];
    r.command = in[4];
    std::vector<std::uint8_t> plain(in.begin(), in.begin() + 5);
    std::size_t pos = 5;
    if (r.command == kReset) {
      // A reset frame is STX, length, station, index, 0x1B, one more byte and the checksum: seven
      // bytes.
      if (in.size() < 7) return;
      plain.push_back(in[5]);
      pos = 6;
    } else {
      // The bytes after the command are stuffed: 0x02 is followed by 0x00.
      const std::size_t length = in[1];
      // length counts the unstuffed frame plus its checksum, so nine is the smallest read or
      // write: five header bytes, count, two address bytes and the checksum. Dropping only the STX
      // lets the next scan resynchronise on a later 0x02.
      if (length < 9) {
        ++badFrames_;
        in.erase(in.begin());
        continue;
      }
      while (plain.size() < length - 1) {
        // An incomplete frame returns without erasing, and decoding restarts from its STX when
        // more bytes arrive.
        if (pos >= in.size()) return;
        const std::uint8_t b = in[pos++];
        plain.push_back(b);
        if (b == 0x02) {
          if (pos >= in.size()) return;
          // The byte after a 0x02 is consumed even when it is not 0x00.
          if (in[pos++] != 0x00) ++badFrames_;
        }
      }
    }
    if (pos >= in.size()) return;
    const std::uint8_t sum = in[pos++];
    in.erase(in.begin(), in.begin() + static_cast<long>(pos));
    // The checksum covers the unstuffed bytes, STX included.
    if (sum != frameChecksum(plain.data(), plain.size())) {
      ++badFrames_;
      continue;
    }
    if (r.command != kReset) {
      r.count = plain[5];
      // The address is big-endian: plain bytes 0x00 0x14 give address 20.
      r.address = static_cast<std::uint16_t>(plain[6] << 8 | plain[7]);
      r.data.assign(plain.begin() + 8, plain.end());
    }
    answer(r);
  }
}

void Station::answer(const Request& r) {
  std::vector<std::uint8_t> reply;
  {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(r);
    // Requests are logged before this check, so requests() also lists those of silent stations.
    if (r.station >= 16 || silent_.count(r.station)) return;
    const auto error = plcError_.find(r.station);
    if (r.command == kReset) {
      reply = {0x02, 0x06, 0x10, 0xC0, 0x80};
    } else if (error != plcError_.end()) {
      reply = {0x02, 0x06, 0x10, error->second, 0x80};
    } else if (r.command == kWrite) {
      std::vector<std::uint8_t>& mem = memory_[r.station];
      for (std::size_t i = 0; i < r.data.size(); ++i) mem.at(r.address + i) = r.data[i];
      // A successful write is acknowledged by a single 0x06 byte, not a framed reply.
      send({0x06});
      return;
    } else {
      const std::vector<std::uint8_t>& mem = memory_[r.station];
      // The length byte is 6 + count: five header bytes, the data and the checksum. One byte read
      // gives 7.
      reply = {0x02, static_cast<std::uint8_t>(6 + r.count), 0x10, r.index, 0x80};
      const std::size_t header = reply.size();
      for (std::size_t i = 0; i < r.count; ++i) reply.push_back(mem.at(r.address + i));
      // The checksum is taken before stuffing, matching how handleInput checks incoming frames.
      const std::uint8_t sum = frameChecksum(reply.data(), reply.size());
      // Stuff the data part.
      std::vector<std::uint8_t> stuffed(reply.begin(), reply.begin() + static_cast<long>(header));
      for (std::size_t i = header; i < reply.size(); ++i) {
        stuffed.push_back(reply[i]);
        if (reply[i] == 0x02) stuffed.push_back(0x00);
      }
      stuffed.push_back(sum);
      send(stuffed);
      return;
    }
  }
  // Reset and error replies have no data part, so nothing is stuffed before their checksum is
  // added.
  reply.push_back(frameChecksum(reply.data(), reply.size()));
  send(reply);
}

void Station::send(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return;
    }
  }
}

}  // namespace kpxhost_test
