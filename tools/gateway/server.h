// The Modbus TCP side of one line: clients connect, each is served on a
// thread of its own (libmodbus receives and checks the frames), and every
// request that passes the map's checks goes to the line's queue; the answer
// is built from what the line did. A client that sends what is not Modbus,
// or vanishes, is dropped without touching the others.
#ifndef TAVRO_TOOLS_GATEWAY_SERVER_H
#define TAVRO_TOOLS_GATEWAY_SERVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "line.h"

namespace gateway {

class ModbusServer {
 public:
  using Log = std::function<void(const std::string& text)>;

  // port 0: a free port, which port() tells once started.
  ModbusServer(Line& line, std::string host, std::uint16_t port, std::size_t maxConnections, Log log);
  ~ModbusServer();
  ModbusServer(const ModbusServer&) = delete;
  ModbusServer& operator=(const ModbusServer&) = delete;

  // Listens; false with the reason when the address cannot be had.
  bool Start(std::string& error);
  // Closes the listening socket and every connection, and waits for their
  // threads (a request under way on the line is let finish).
  void Stop();

  std::uint16_t port() const { return port_; }
  std::size_t connections() const;

 private:
  struct Connection;
  void Accept();
  void Serve(Connection& c);
  void Reap();

  Line& line_;
  const std::string host_;
  std::uint16_t port_;
  const std::size_t maxConnections_;
  Log log_;
  void* listenContext_ = nullptr;  // modbus_t
  int listenSocket_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex lock_;
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace gateway

#endif
