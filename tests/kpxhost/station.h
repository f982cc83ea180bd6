// A minimal PLC station on the master side of a pseudo-terminal: it answers
// station resets, reads and writes from one byte memory per station, so that
// kpxhost can be run against a real line.
#ifndef TAVRO_TESTS_KPXHOST_STATION_H
#define TAVRO_TESTS_KPXHOST_STATION_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kpxhost_test {

// The frame checksum of the station link: a ones' complement sum with a
// rotate before every byte; 0x02 is sent as 0xFD.
std::uint8_t frameChecksum(const std::uint8_t* bytes, std::size_t n);

// A request as the station decoded it.
struct Request {
  std::uint8_t station = 0;
  std::uint8_t index = 0;
  std::uint8_t command = 0;  // 0x1B reset, 0x01 read, 0x00 write
  std::uint8_t count = 0;
  std::uint16_t address = 0;
  std::vector<std::uint8_t> data;
};

class Station {
 public:
  static constexpr std::uint8_t kReset = 0x1B;
  static constexpr std::uint8_t kRead = 0x01;
  static constexpr std::uint8_t kWrite = 0x00;

  Station();
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // The slave side, as kpxhost's --port takes it ("pts/N").
  std::string portName() const { return portName_; }

  void setBytes(int station, std::uint16_t address, const std::vector<std::uint8_t>& bytes);
  std::uint8_t byte(int station, std::uint16_t address);
  // A station that never answers.
  void setSilent(int station);
  // A station that answers every read and write with this PLC error code.
  void setPlcError(int station, std::uint8_t code);

  std::vector<Request> requests();
  void clearRequests();
  // Frames whose checksum or stuffing was wrong.
  int badFrames() const { return badFrames_; }

 private:
  void serve();
  // Decodes and answers the complete frames at the start of input; leaves
  // an incomplete one for later.
  void handleInput(std::vector<std::uint8_t>& input);
  void answer(const Request& request);
  void send(const std::vector<std::uint8_t>& bytes);

  int master_ = -1;
  int slave_ = -1;  // kept open so the master never sees a hang-up
  std::string portName_;
  std::mutex lock_;
  std::vector<std::uint8_t> memory_[16];
  std::set<int> silent_;
  std::map<int, std::uint8_t> plcError_;
  std::vector<Request> requests_;
  std::atomic<int> badFrames_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kpxhost_test

#endif
