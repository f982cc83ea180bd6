// What the gateway's tests on loopback share: a free port, a bounded wait
// for a condition, and clients that write and read back at once.
#ifndef TAVRO_TESTS_GATEWAY_LOOPBACK_H
#define TAVRO_TESTS_GATEWAY_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <modbus/modbus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace gateway_test {

// A port that nothing listens on now (another program may take it before
// the test does, but not in the instant between).
inline std::uint16_t freePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Asks done() every 20 ms until it holds or limitMs have passed.
inline bool waitFor(const std::function<bool()>& done, int limitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Each client, on a thread of its own, writes its own register (first + its
// index) `rounds` times and reads each value back, all clients at once. The
// number of writes that failed or values that did not read back.
inline int interleavedWrites(const std::vector<modbus_t*>& clients, int first, int rounds) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back([&, i] {
      const int reg = first + static_cast<int>(i);
      for (int n = 0; n < rounds; ++n) {
        const auto value = static_cast<std::uint16_t>(i << 12 | static_cast<unsigned>(n));
        if (modbus_write_register(clients[i], reg, value) != 1) ++wrong;
        std::uint16_t back = 0;
        if (modbus_read_registers(clients[i], reg, 1, &back) != 1 || back != value) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  return wrong;
}

}  // namespace gateway_test

#endif
