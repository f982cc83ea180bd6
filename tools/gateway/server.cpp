/*
 * Serves one line over Modbus TCP. Start opens the listening socket through libmodbus, creates a
 * stop pipe, learns the actual port and starts Accept. Accept polls the socket and the pipe, reaps
 * finished connections, refuses clients over the limit and starts Serve for each accepted one.
 * Serve checks each frame's header, decodes it, submits its plan to the line, blocks until the
 * line answers and sends the response. lock_ guards connections_ and also each connection's
 * close-and-finish step, which Stop relies on before it shuts sockets down.
 */
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <vector>

namespace gateway {

// Serve owns the socket and closes it under the server's lock_; finished is set in that same step
// and tells Reap and Stop that the thread is done.
struct ModbusServer::Connection {
  int socket = -1;
  std::string peer;
  std::atomic<bool> finished{false};
  std::thread thread;
};

namespace {

// Returns "?" when the peer cannot be read; an address family other than IPv4 or IPv6 gives "?:0".
std::string peerOf(int socket) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
  char text[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  return std::string(text) + ":" + std::to_string(port);
}

// Writes a whole response ADU: the request's transaction id, protocol 0,
// the length, the unit id, then the PDU.
bool sendResponse(int socket, const std::uint8_t* request, const std::vector<std::uint8_t>& pdu) {
  std::vector<std::uint8_t> adu;
  adu.reserve(7 + pdu.size());
  // The first four bytes are the echoed transaction id and a zero protocol id.
  adu.insert(adu.end(), {request[0], request[1], 0, 0});
  // The length counts the unit id plus the PDU; a 5-byte PDU gives 6, sent as 0x00 0x06.
  const std::size_t length = pdu.size() + 1;
  adu.push_back(static_cast<std::uint8_t>(length >> 8));
  adu.push_back(static_cast<std::uint8_t>(length & 0xFF));
  adu.push_back(request[6]);
  adu.insert(adu.end(), pdu.begin(), pdu.end());
  std::size_t sent = 0;
  while (sent < adu.size()) {
    // MSG_NOSIGNAL makes a vanished peer produce an error instead of SIGPIPE.
    const ssize_t n = send(socket, adu.data() + sent, adu.size() - sent, MSG_NOSIGNAL);
    // An interrupted send is retried, and a partial one continues from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    // An error or a zero-byte send returns false, and Serve then ends the connection.
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

ModbusServer::ModbusServer(Line& line, std::string host, std::uint16_t port, std::size_t maxConnections, Log log)
    : line_(line), host_(std::move(host)), port_(port), maxConnections_(maxConnections), log_(std::move(log)) {}

ModbusServer::~ModbusServer() {
  Stop();
}

bool ModbusServer::Start(std::string& error) {
  modbus_t* ctx = modbus_new_tcp_pi(host_.c_str(), std::to_string(port_).c_str());
  if (!ctx) {
    error = "modbus " + host_ + ":" + std::to_string(port_) + ": " + modbus_strerror(errno);
    return false;
  }
  // 16 is the backlog of pending connections.
  const int s = modbus_tcp_pi_listen(ctx, 16);
  if (s < 0) {
    error = "modbus " + host_ + ":" + std::to_string(port_) + ": cannot listen: " + modbus_strerror(errno);
    modbus_free(ctx);
    return false;
  }
  // Stop writes to this pipe to wake Accept's poll at once. On failure the listening socket is
  // closed here, since nothing else owns it yet.
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    close(s);
    modbus_free(ctx);
    return false;
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // With port 0 the system picks the port; reading it back lets port() report it.
  if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    if (addr.ss_family == AF_INET) port_ = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  }
  listenContext_ = ctx;
  listenSocket_ = s;
  acceptor_ = std::thread([this] { Accept(); });
  return true;
}

void ModbusServer::Stop() {
  // Only the first call does the work; later calls, including the one from the destructor, return
  // at once.
  if (stopping_.exchange(true)) return;
  // One byte is enough to make the pipe readable; the write's result is ignored.
  if (stopPipe_[1] >= 0) (void)!write(stopPipe_[1], "x", 1);
  // The acceptor is joined first, so no connection is added while connections_ is walked below.
  if (acceptor_.joinable()) acceptor_.join();
  {
    // A connection blocked in a receive wakes with an error. (A connection
    // closes its socket under the same lock, once finished.)
    std::lock_guard<std::mutex> guard(lock_);
    // Finished connections have already closed their sockets, so only live ones are shut down.
    for (auto& c : connections_)
      if (!c->finished) shutdown(c->socket, SHUT_RDWR);
  }
  // Joined outside lock_, because each Serve takes lock_ as its last step; joining under the lock
  // would deadlock.
  for (auto& c : connections_)
    if (c->thread.joinable()) c->thread.join();
  connections_.clear();
  if (listenSocket_ >= 0) close(listenSocket_);
  if (listenContext_) modbus_free(static_cast<modbus_t*>(listenContext_));
  listenContext_ = nullptr;
  listenSocket_ = -1;
  for (int& fd : stopPipe_)
    if (fd >= 0) close(fd), fd = -1;
}

// Counts connections that are still live, so finished ones that are not yet reaped do not use up
// the limit.
std::size_t ModbusServer::connections() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::size_t n = 0;
  for (const auto& c : connections_) n += c->finished ? 0 : 1;
  return n;
}

void ModbusServer::Reap() {
  // Finished connections move out under the lock and are joined outside it, for the same reason as
  // in Stop.
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished) {
        done.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done)
    if (c->thread.joinable()) c->thread.join();
}

void ModbusServer::Accept() {
  auto* ctx = static_cast<modbus_t*>(listenContext_);
  for (;;) {
    // The one-second timeout lets Reap run even when nothing arrives.
    pollfd fds[2] = {{listenSocket_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    const int ready = poll(fds, 2, 1000);
    Reap();
    // stopping_ is checked after Reap, so a wake from the pipe ends the loop.
    if (stopping_) return;
    if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
    int listening = listenSocket_;
    const int s = modbus_tcp_pi_accept(ctx, &listening);
    if (s < 0) continue;
    (void)fcntl(s, F_SETFD, FD_CLOEXEC);
    const std::string peer = peerOf(s);
    if (connections() >= maxConnections_) {
      log_("modbus client " + peer + " refused: " + std::to_string(maxConnections_) + " connections already");
      close(s);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->socket = s;
    c->peer = peer;
    // The list holds pointers, so this reference stays valid after the unique_ptr is moved into
    // it.
    Connection& ref = *c;
    {
      std::lock_guard<std::mutex> guard(lock_);
      connections_.push_back(std::move(c));
    }
    log_("modbus client " + peer + " connected");
    // The thread is stored after the connection is listed. Reap runs on this same thread, so it
    // cannot join a connection before its thread is set.
    ref.thread = std::thread([this, &ref] { Serve(ref); });
  }
}

void ModbusServer::Serve(Connection& c) {
  // A context of its own on the client's socket: libmodbus frames and checks
  // what comes in.
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", MODBUS_TCP_DEFAULT_PORT);
  std::string why = "disconnected";
  if (ctx && modbus_set_socket(ctx, c.socket) == 0) {
    // A request that stops half-way holds only this client, and not for long.
    modbus_set_byte_timeout(ctx, 1, 0);
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stopping_) {
      // Blocks until a whole frame is in. A socket shut down by Stop or closed by the peer returns
      // an error.
      const int n = modbus_receive(ctx, query);
      if (n < 0) {
        // A reset, an errno of 0 (the peer closed) or any error during a stop keeps the reason
        // "disconnected".
        if (errno != ECONNRESET && errno != 0 && !stopping_) why = std::string("dropped: ") + modbus_strerror(errno);
        break;
      }
      if (n < 8) continue;  // a frame libmodbus left for another unit
      // libmodbus frames by the function code: a protocol id other than 0,
      // or a length field that does not match, is not Modbus TCP (or a frame
      // whose end was taken for the start of the next one).
      const unsigned length = static_cast<unsigned>(query[4] << 8 | query[5]);
      // Example: a read request with a 5-byte PDU is 12 bytes, so its length field must be 6 = 12
      // - 6.
      if (query[2] != 0 || query[3] != 0 || length != static_cast<unsigned>(n - 6)) {
        why = "dropped: not a Modbus TCP frame";
        break;
      }
      const std::uint8_t unit = query[6];
      const std::span<const std::uint8_t> pdu(query + 7, static_cast<std::size_t>(n - 7));
      const auto decoded = Decode(unit, pdu);
      std::vector<std::uint8_t> response;
      // A request the map rejects is answered with an exception for its function code and never
      // reaches the line.
      if (std::holds_alternative<Exception>(decoded)) {
        response = ExceptionResponse(pdu[0], std::get<Exception>(decoded));
      } else {
        const Request& request = std::get<Request>(decoded);
        // The promise is shared with the callback, so it stays alive for as long as the line keeps
        // the callback.
        auto answer = std::make_shared<std::promise<std::vector<OpResult>>>();
        std::future<std::vector<OpResult>> results = answer->get_future();
        // The four write functions are queued at write priority and everything else at read
        // priority.
        const bool write = request.function == kWriteSingleCoil || request.function == kWriteSingleRegister ||
                           request.function == kWriteMultipleCoils || request.function == kWriteMultipleRegisters;
        const bool queued = line_.Submit(write ? Line::Priority::kWrite : Line::Priority::kRead, Plan(request),
                                         [answer](std::vector<OpResult> r) { answer->set_value(std::move(r)); });
        if (!queued) {
          // A full queue answers busy at once, without waiting.
          response = ExceptionResponse(request.function, kBusy);
        } else {
          const std::vector<OpResult> r = results.get();
          // An empty result list answers target-failed.
          response = r.empty() ? ExceptionResponse(request.function, kTargetFailed) : Respond(request, r);
        }
      }
      // A send that fails ends this client's loop.
      if (!sendResponse(c.socket, query, response)) break;
    }
  }
  log_("modbus client " + c.peer + " " + why);
  if (ctx) modbus_free(ctx);  // frees the context, not the socket
  // The close and the finished flag share lock_ with Stop's shutdown, so Stop never shuts down a
  // socket number that has already been closed.
  std::lock_guard<std::mutex> guard(lock_);
  close(c.socket);
  c.finished = true;
}

}  // namespace gateway
