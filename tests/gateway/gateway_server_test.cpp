// The gateway's line and Modbus TCP server against libmodbus clients on
// loopback, with a station in memory behind the line: what clients read and
// write reaches the station in order, several clients at once, a client that
// sends garbage is dropped alone, a full queue answers busy.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "line.h"
#include "server.h"
#include "tests/gateway/loopback.h"

namespace gateway {
namespace {

// Stations 1 to 15 in memory: a word is two bytes, high byte first. Station
// 9 never answers and station 8 refuses everything.
class MemoryStations : public LineDriver {
 public:
  // Run increments transactions before it waits at the gate, so a test polling the counter can
  // tell a transaction is held. While held, wait() releases lock_, which lets Open and Close take
  // it. Stations 9 and 8 return codes 2 and 1 before memory is touched; the exception test expects
  // these codes to reach clients as exceptions 0x0B and 0x04.
  OpResult Run(const Op& op) override {
    std::unique_lock<std::mutex> guard(lock_);
    ++transactions;
    gate_.wait(guard, [this] { return open_; });
    if (op.station == 9) return {2, {}};
    if (op.station == 8) return {1, {}};
    // Station numbers index bytes directly. A word address w covers bytes 2w and 2w+1, so word 100
    // is bytes 200 and 201.
    auto& m = bytes[op.station];
    OpResult r{0, {}};
    switch (op.kind) {
      case Op::kReadWords:
        // The high byte comes first: bytes 0x12 and 0x34 read as 0x1234.
        for (unsigned i = 0; i < op.count; ++i)
          r.data.push_back(static_cast<std::uint16_t>(m[2 * (op.address + i)] << 8 | m[2 * (op.address + i) + 1]));
        break;
      case Op::kReadBytes:
        // Each byte is widened to one uint16_t entry, so a byte read returns count entries, not
        // count/2.
        for (unsigned i = 0; i < op.count; ++i) r.data.push_back(m[op.address + i]);
        break;
      case Op::kWriteWord:
        m[2 * op.address] = static_cast<std::uint8_t>(op.value >> 8);
        m[2 * op.address + 1] = static_cast<std::uint8_t>(op.value);
        break;
      case Op::kWriteBit:
        // For a bit write, op.address is a byte index and op.bit a bit in that byte. Only that bit
        // changes: coil 803 lands here as byte 100, bit 3, and turns 0x00 into 0x08.
        m[op.address] = static_cast<std::uint8_t>(op.value ? m[op.address] | 1u << op.bit : m[op.address] & ~(1u << op.bit));
        break;
    }
    return r;
  }
  // Holds every transaction until Open().
  void Close() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      open_ = true;
    }
    // Notifying after the guard is released means a waiting Run can take the lock as soon as it
    // wakes.
    gate_.notify_all();
  }

  // There are 16 entries, so station numbers up to 15 index without a bound check. 7168 bytes are
  // 3584 words, which makes word 3583 the last one Run can serve.
  std::vector<std::vector<std::uint8_t>> bytes = std::vector<std::vector<std::uint8_t>>(16, std::vector<std::uint8_t>(7168));
  // This counts every Run call, including one still waiting at the gate.
  int transactions = 0;

 private:
  std::mutex lock_;
  std::condition_variable gate_;
  // open_ starts true, so stations answer at once unless a test calls Close.
  bool open_ = true;
};

class GatewayServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // If a test hangs, SIGALRM's default action ends the whole process after 60 seconds. TearDown
    // cancels the alarm.
    alarm(60);
    auto driver = std::make_unique<MemoryStations>();
    // The raw pointer is kept before ownership moves into the Line. It stays usable while line
    // lives.
    stations = driver.get();
    // The 4 is the queue depth that the busy test fills with exactly four jobs.
    line = std::make_unique<Line>(std::move(driver), 4);
    // Port 0 lets the system choose a free port, which server->port() reports to the clients. The
    // 3 is the connection limit the busy test runs into. Log lines are discarded.
    server = std::make_unique<ModbusServer>(*line, "127.0.0.1", 0, 3, [](const std::string&) {});
    std::string error;
    ASSERT_TRUE(server->Start(error)) << error;
  }
  void TearDown() override {
    for (modbus_t* c : clients) {
      modbus_close(c);
      modbus_free(c);
    }
    // This releases any transaction a test left held by Close, so it can finish before the server
    // and the line stop.
    stations->Open();
    server->Stop();
    line->Stop();
    alarm(0);
  }

  // Every client is kept in clients so TearDown can close and free it. The 5-second response
  // timeout keeps a failed request from blocking until the alarm fires.
  modbus_t* client(int unit = 1) {
    modbus_t* c = modbus_new_tcp("127.0.0.1", server->port());
    EXPECT_NE(c, nullptr);
    modbus_set_response_timeout(c, 5, 0);
    EXPECT_EQ(modbus_connect(c), 0) << modbus_strerror(errno);
    modbus_set_slave(c, unit);
    clients.push_back(c);
    return c;
  }

  MemoryStations* stations = nullptr;
  std::unique_ptr<Line> line;
  std::unique_ptr<ModbusServer> server;
  std::vector<modbus_t*> clients;
};

TEST_F(GatewayServer, RegistersAndCoilsReachTheStation) {
  modbus_t* c = client(3);
  const std::uint16_t values[3] = {0x1234, 0xABCD, 0x0042};
  // Register 100 is station word 100, so its high byte is byte 200.
  ASSERT_EQ(modbus_write_registers(c, 100, 3, values), 3) << modbus_strerror(errno);
  EXPECT_EQ(stations->bytes[3][200], 0x12);
  EXPECT_EQ(stations->bytes[3][201], 0x34);
  std::uint16_t back[3] = {};
  // Input registers and holding registers both read the same station words, so either function
  // returns what was written.
  ASSERT_EQ(modbus_read_input_registers(c, 100, 3, back), 3);
  EXPECT_EQ(std::vector<std::uint16_t>(back, back + 3), std::vector<std::uint16_t>(values, values + 3));
  ASSERT_EQ(modbus_write_register(c, 101, 0x5555), 1);
  ASSERT_EQ(modbus_read_registers(c, 101, 1, back), 1);
  EXPECT_EQ(back[0], 0x5555);

  // Coil 803 is bit 3 of byte 100: the high byte of register 50.
  ASSERT_EQ(modbus_write_bit(c, 803, 1), 1);
  EXPECT_EQ(stations->bytes[3][100], 0x08);
  const std::uint8_t bits[10] = {1, 0, 1, 1, 0, 0, 0, 0, 1, 1};
  // Coils 806 to 815 run from bit 6 of byte 100 into bit 7 of byte 101, so this write crosses a
  // byte boundary.
  ASSERT_EQ(modbus_write_bits(c, 806, 10, bits), 10);
  std::uint8_t read[12] = {};
  // Reading 805 to 816 brackets the written range with one untouched coil on each side. Both are
  // expected to read 0.
  ASSERT_EQ(modbus_read_input_bits(c, 805, 12, read), 12);
  EXPECT_EQ(std::vector<std::uint8_t>(read, read + 12), (std::vector<std::uint8_t>{0, 1, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0}));

  // 100 registers: four block reads on the line.
  const int before = stations->transactions;
  std::uint16_t many[100];
  ASSERT_EQ(modbus_read_registers(c, 0, 100, many), 100);
  EXPECT_EQ(stations->transactions - before, 4);
}

TEST_F(GatewayServer, FailuresBecomeModbusExceptions) {
  std::uint16_t v[2];
  modbus_t* c = client(9);
  // Station 9 returns code 2, which the client sees as exception 0x0B.
  EXPECT_EQ(modbus_read_registers(c, 0, 1, v), -1);
  EXPECT_EQ(errno, EMBXGTAR);  // 0x0B: the station did not answer
  modbus_set_slave(c, 8);
  EXPECT_EQ(modbus_write_register(c, 0, 1), -1);
  EXPECT_EQ(errno, EMBXSFAIL);  // 0x04
  // Unit 16 is beyond stations 1 to 15 and is answered with 0x0A.
  modbus_set_slave(c, 16);
  EXPECT_EQ(modbus_read_registers(c, 0, 1, v), -1);
  EXPECT_EQ(errno, EMBXGPATH);  // 0x0A
  modbus_set_slave(c, 1);
  // Two words from 3583 would need word 3584. Starting at 3582 ends exactly at the last word.
  EXPECT_EQ(modbus_read_registers(c, 3583, 2, v), -1);
  EXPECT_EQ(errno, EMBXILADD);
  // The connections are still good after an exception.
  EXPECT_EQ(modbus_read_registers(c, 3582, 2, v), 2);
}

TEST_F(GatewayServer, ClientsAtOnceEachSeeTheirOwnWritesInOrder) {
  std::vector<modbus_t*> cs;
  // All three clients talk to station 2, so their writes to registers 10, 11 and 12 share one
  // line.
  for (int i = 0; i < 3; ++i) cs.push_back(client(2));
  EXPECT_EQ(gateway_test::interleavedWrites(cs, 10, 40), 0);
}

TEST_F(GatewayServer, GarbageDropsOnlyItsSender) {
  modbus_t* good = client(1);
  // Raw bytes that are not Modbus TCP: a protocol id other than 0.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // In the MBAP header, bytes 2 and 3 are the protocol id, here 0x1234. The rest is a well-formed
  // read of one register from unit 1.
  const std::uint8_t junk[] = {0, 1, 0x12, 0x34, 0, 6, 1, 3, 0, 0, 0, 1};
  ASSERT_EQ(send(s, junk, sizeof junk, 0), static_cast<ssize_t>(sizeof junk));
  char buf[16];
  timeval tv{2, 0};
  // The 2-second receive timeout makes recv return -1 instead of blocking if the server keeps the
  // socket. A return of 0 means the peer closed it.
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 0) << "the server should close the connection";
  close(s);
  std::uint16_t v;
  // The good connection is still served after the other one was dropped.
  EXPECT_EQ(modbus_read_registers(good, 0, 1, &v), 1);
}

TEST_F(GatewayServer, AFullQueueAnswersBusyAndTooManyClientsAreRefused) {
  stations->Close();  // the line holds its first transaction
  // Three connections at most; the queue holds four jobs behind the one
  // held on the line.
  modbus_t* a = client(1);
  modbus_t* b = client(1);
  std::thread first([&] {
    std::uint16_t v;
    modbus_read_registers(a, 0, 1, &v);
  });
  // Wait until the line holds that transaction.
  for (int i = 0; i < 200 && stations->transactions == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(stations->transactions, 1);
  // Fill the queue straight (the server is not the only one to queue).
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(line->Submit(Line::Priority::kPoll, {Op{}}, nullptr));
  std::uint16_t v;
  EXPECT_EQ(modbus_read_registers(b, 0, 1, &v), -1);
  EXPECT_EQ(errno, EMBXSBUSY);

  // The third connection reaches the limit of 3 passed to the server in SetUp.
  client(1);
  modbus_t* fourth = modbus_new_tcp("127.0.0.1", server->port());
  modbus_set_response_timeout(fourth, 2, 0);
  ASSERT_EQ(modbus_connect(fourth), 0);
  // The 2-second timeout bounds the wait on the connection the server closes.
  EXPECT_EQ(modbus_read_registers(fourth, 0, 1, &v), -1) << "a fourth connection must be closed";
  modbus_close(fourth);
  modbus_free(fourth);

  // Open lets the held read and then the four queued jobs run, so a's read returns and the thread
  // can be joined.
  stations->Open();
  first.join();
}

TEST(GatewayLine, WritesGoAheadOfReadsAndReadsAheadOfPolls) {
  auto driver = std::make_unique<MemoryStations>();
  MemoryStations* s = driver.get();
  s->Close();
  // The queue depth of 10 is enough that all three queued jobs are accepted.
  Line line(std::move(driver), 10);
  std::mutex lock;
  std::vector<std::string> order;
  // The inner callback copies what, because it runs after note has returned. order and lock live
  // for the whole test, so they are taken by reference.
  auto note = [&](std::string what) {
    return [&, what](std::vector<OpResult>) {
      std::lock_guard<std::mutex> guard(lock);
      order.push_back(what);
    };
  };
  Op op;
  op.station = 1;
  ASSERT_TRUE(line.Submit(Line::Priority::kPoll, {op}, note("held")));
  // The held job must already sit in Run. Otherwise it would be queued with the others and sorted
  // by priority too.
  for (int i = 0; i < 200 && s->transactions == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(line.Submit(Line::Priority::kPoll, {op}, note("poll")));
  ASSERT_TRUE(line.Submit(Line::Priority::kRead, {op}, note("read")));
  ASSERT_TRUE(line.Submit(Line::Priority::kWrite, {op}, note("write")));
  s->Open();
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (order.size() == 4) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stop comes only after the callbacks ran. The last check shows that a stopped line refuses even
  // a write.
  line.Stop();
  EXPECT_EQ(order, (std::vector<std::string>{"held", "write", "read", "poll"}));
  EXPECT_FALSE(line.Submit(Line::Priority::kWrite, {op}, nullptr));
}

TEST(GatewayLine, TasksRunOnTheLineThreadAmongTheWrites) {
  auto driver = std::make_unique<MemoryStations>();
  MemoryStations* s = driver.get();
  s->Close();
  // The depth of 100000 exceeds the 99000-probe bound below. A refused SubmitTask therefore means
  // the line is stopping, never that the queue is full.
  Line line(std::move(driver), 100000);
  std::mutex lock;
  std::vector<std::string> order;
  std::thread::id lineThread;
  std::thread::id taskThread;
  auto record = [&](const std::string& what) {
    std::lock_guard<std::mutex> guard(lock);
    order.push_back(what);
  };
  Op op;
  op.station = 1;
  ASSERT_TRUE(line.Submit(Line::Priority::kPoll, {op}, [&](std::vector<OpResult>) {
    lineThread = std::this_thread::get_id();
    record("held");
  }));
  for (int i = 0; i < 200 && s->transactions == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(line.Submit(Line::Priority::kRead, {op}, [&](std::vector<OpResult>) { record("read"); }));
  ASSERT_TRUE(line.Submit(Line::Priority::kWrite, {op}, [&](std::vector<OpResult>) { record("write"); }));
  // The expected order puts the task after the write submitted before it and ahead of the later
  // write and of the read.
  ASSERT_TRUE(line.SubmitTask([&](bool ran) {
    taskThread = std::this_thread::get_id();
    record(ran ? "task" : "task not run");
  }));
  ASSERT_TRUE(line.Submit(Line::Priority::kWrite, {op}, [&](std::vector<OpResult>) { record("later write"); }));
  s->Open();
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (order.size() == 5) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"held", "write", "task", "later write", "read"}));
  // The task ran on the same thread as the held job's callback.
  EXPECT_EQ(taskThread, lineThread);

  // A task still waiting when the line stops is told it did not run.
  std::promise<void> release;
  // Unlike a future, a shared_future can be copied, so the lambda capturing it stays copyable.
  std::shared_future<void> released = release.get_future().share();
  // This task blocks the line thread until release is set. The next task is therefore still queued
  // when Stop begins.
  ASSERT_TRUE(line.SubmitTask([released](bool) { released.wait(); }));
  bool waitingRan = true;
  ASSERT_TRUE(line.SubmitTask([&](bool ran) { waitingRan = ran; }));
  std::thread stopper([&] { line.Stop(); });
  // Once the line refuses work it is stopping; what was queued to find that
  // out is answered as not run too.
  int probes = 0;
  while (line.SubmitTask([](bool) {})) ASSERT_LT(++probes, 99000);
  // Releasing the blocked task lets the line finish stopping. The stopping line answers the queued
  // task with ran false.
  release.set_value();
  stopper.join();
  EXPECT_FALSE(waitingRan);
  EXPECT_FALSE(line.SubmitTask([](bool) {}));
}

}  // namespace
}  // namespace gateway
