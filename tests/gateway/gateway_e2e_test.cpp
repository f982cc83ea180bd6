// tavro-gateway end to end: the program with the driver, plcsim's stations
// on a pseudo-terminal, and real Modbus TCP clients (libmodbus, mbpoll) on
// loopback.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/gateway/loopback.h"
#include "tests/support/child_process.h"

namespace {

using gateway_test::freePort;
using gateway_test::waitFor;

using tavro::test::ChildProcess;
using Clock = std::chrono::steady_clock;


// Reads the whole file as text; a file that can't be opened gives an empty string, so log checks
// simply fail to find their text instead of throwing.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}


class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    // SIGALRM's default action ends the process, so a test stuck on a child or a socket dies after
    // 120 s; TearDown cancels it with alarm(0).
    alarm(120);
    // mkdtemp replaces the XXXXXX of dir_ in place, which is why dir_ is a writable array and dir
    // is copied from it only afterwards.
    ASSERT_NE(mkdtemp(dir_), nullptr);
    dir = dir_;
    // The link name depends on the process id, so test binaries run side by side with different
    // pids (mod 100000) don't share a link.
    link = "/tmp/gw" + std::to_string(getpid() % 100000);
    port = freePort();
  }
  void TearDown() override {
    // The gateway is killed before plcsim is stopped; tests that check a clean shutdown stop it
    // with SIGTERM themselves first.
    if (gateway) gateway->stop(SIGKILL, 2000);
    if (plcsim) plcsim->stop(SIGTERM, 2000);
    unlink(link.c_str());
    std::system(("rm -rf " + dir).c_str());
    alarm(0);
  }

  void startPlcsim() {
    // A link left by an earlier run is removed first, otherwise the lstat wait below would succeed
    // before the new plcsim has made its own link.
    unlink(link.c_str());
    // Stations 1 and 2 are simulated; station 1 starts with the words 0x1234, 0x4049 and 0x0FDB at
    // 0100, 0102 and 0104, which the register test reads back as registers 50 to 52.
    plcsim = std::make_unique<ChildProcess>(
        PLCSIM_PATH, std::vector<std::string>{"--link", link, "--stations", "1,2", "--set", "01W0100=0x1234",
                                              "--set", "01W0102=0x4049", "--set", "01W0104=0x0FDB"});
    struct stat st {};
    // lstat, not stat, so the link counts as soon as it exists, whatever it points to.
    ASSERT_TRUE(waitFor([&] { return lstat(link.c_str(), &st) == 0; }, 3000)) << "plcsim made no link";
  }

  std::string config(const std::string& extraTags = "") {
    return "[gateway]\nname = \"test\"\n[[channel]]\nname = \"line1\"\nport = \"" + link +
           "\"\ntimeout_ms = 50\nmodbus = \"127.0.0.1:" + std::to_string(port) +
           "\"\n[[channel.tag]]\nname = \"level\"\ntag = \"01W0100\"\npoll_ms = 200\n" + extraTags;
  }

  std::string writeConfig(const std::string& text) {
    const std::string path = dir + "/gateway.toml";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the path is handed to the gateway.
    std::ofstream(path) << text;
    return path;
  }

  void startGateway(const std::string& text) {
    const std::string path = writeConfig(text);
    ChildProcess::Options o;
    o.errPath = dir + "/gateway.log";
    gateway = std::make_unique<ChildProcess>(
        GATEWAY_PATH, std::vector<std::string>{"--config", path, "--driver", DRIVER_PATH}, o);
    // The gateway's stderr goes to gateway.log; "running" there marks it ready to serve Modbus
    // TCP.
    ASSERT_TRUE(waitFor([&] { return log().find("running") != std::string::npos; }, 5000)) << log();
  }
  std::string log() const { return readFile(dir + "/gateway.log"); }

  modbus_t* client(int unit) {
    modbus_t* c = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(c, 5, 0);
    // EXPECT rather than ASSERT because ASSERT can't return from a function that returns a value;
    // a failed connect is reported and the next call fails.
    EXPECT_EQ(modbus_connect(c), 0) << modbus_strerror(errno);
    modbus_set_slave(c, unit);
    // The fixture owns every client it hands out; each is closed and freed when the fixture is
    // destroyed, after TearDown.
    clients_.push_back(std::unique_ptr<modbus_t, void (*)(modbus_t*)>(c, [](modbus_t* m) {
      modbus_close(m);
      modbus_free(m);
    }));
    return c;
  }

  std::string dir;
  std::string link;
  std::uint16_t port = 0;
  std::unique_ptr<ChildProcess> plcsim;
  std::unique_ptr<ChildProcess> gateway;

 private:
  char dir_[32] = "/tmp/tavro_gw_XXXXXX";
  std::vector<std::unique_ptr<modbus_t, void (*)(modbus_t*)>> clients_;
};

TEST_F(Gateway, ServesRegistersAndCoilsOfPlcsimStations) {
  startPlcsim();
  startGateway(config());
  modbus_t* c = client(1);
  // Register r is the word at byte address 2r: 01W0100 is register 50.
  std::uint16_t v[3] = {};
  // Three registers from 50 cover the three words plcsim was given at 0100, 0102 and 0104.
  ASSERT_EQ(modbus_read_registers(c, 50, 3, v), 3) << modbus_strerror(errno);
  EXPECT_EQ(v[0], 0x1234);
  EXPECT_EQ(v[1], 0x4049);
  EXPECT_EQ(v[2], 0x0FDB);
  const std::uint16_t w[2] = {0xBEEF, 0x0102};
  ASSERT_EQ(modbus_write_registers(c, 60, 2, w), 2);
  // Written as holding registers and read back as input registers: both functions reach the same
  // words of station 1.
  ASSERT_EQ(modbus_read_input_registers(c, 60, 2, v), 2);
  EXPECT_EQ(v[0], 0xBEEF);
  EXPECT_EQ(v[1], 0x0102);
  // Coil c is bit c mod 8 of byte c div 8: byte 100 holds 0x12.
  std::uint8_t bits[8] = {};
  // Coils 800 to 807 are byte 100, the high byte 0x12 of register 50; 0x12 is binary 00010010, so
  // bits 1 and 4 read as 1.
  ASSERT_EQ(modbus_read_bits(c, 800, 8, bits), 8);
  EXPECT_EQ(std::vector<std::uint8_t>(bits, bits + 8), (std::vector<std::uint8_t>{0, 1, 0, 0, 1, 0, 0, 0}));
  // Setting coil 807 sets bit 7 of byte 100, turning 0x12 into 0x92 and register 50 from 0x1234
  // into 0x9234.
  ASSERT_EQ(modbus_write_bit(c, 807, 1), 1);
  ASSERT_EQ(modbus_read_registers(c, 50, 1, v), 1);
  EXPECT_EQ(v[0], 0x9234);
  // Station 3 is not on the line: the gateway says the target did not answer.
  modbus_set_slave(c, 3);
  EXPECT_EQ(modbus_read_registers(c, 0, 1, v), -1);
  EXPECT_EQ(errno, EMBXGTAR);
  modbus_set_slave(c, 1);
  // The same connection still serves station 1 after the exception for station 3.
  EXPECT_EQ(modbus_read_registers(c, 50, 1, v), 1);

  // mbpoll, Debian's Modbus master, reads the same.
  const std::string out = dir + "/mbpoll.out";
  // Zero-based addressing (-0), one register at 50 on unit 1, polled once (-1); output and errors
  // both go to the file.
  const int rc = std::system(("mbpoll -m tcp -p " + std::to_string(port) + " -a 1 -0 -r 50 -c 1 -1 127.0.0.1 > " +
                              out + " 2>&1")
                                 .c_str());
  EXPECT_EQ(rc, 0) << readFile(out);
  // 37428 is 0x9234 in decimal, the value left by the coil write above.
  EXPECT_NE(readFile(out).find("[50]: \t37428"), std::string::npos) << readFile(out);

  // A SIGTERM stop is expected to give 0, and the log to say "stopped".
  EXPECT_EQ(gateway->stop(SIGTERM, 5000), 0);
  EXPECT_NE(log().find("stopped"), std::string::npos);
}

TEST_F(Gateway, ClientsAtOnceWithWritesInterleaved) {
  startPlcsim();
  startGateway(config());
  std::vector<modbus_t*> cs;
  // Four separate connections, all to station 2.
  for (int i = 0; i < 4; ++i) cs.push_back(client(2));
  EXPECT_EQ(gateway_test::interleavedWrites(cs, 200, 10), 0);
}

TEST_F(Gateway, ThePortVanishesAndComesBack) {
  startPlcsim();
  startGateway(config());
  modbus_t* c = client(1);
  std::uint16_t v = 0;
  ASSERT_EQ(modbus_read_registers(c, 50, 1, &v), 1);
  // With plcsim gone the pseudo-terminal behind the link disappears, so the next request fails
  // with the gateway-target exception rather than hanging.
  plcsim->stop(SIGTERM, 2000);
  plcsim.reset();
  EXPECT_EQ(modbus_read_registers(c, 50, 1, &v), -1);
  EXPECT_EQ(errno, EMBXGTAR);
  // startPlcsim unlinks and recreates the same link name, now pointing at a new pseudo-terminal.
  startPlcsim();
  // The channel opens the port again by its name (a link to a new device).
  EXPECT_TRUE(waitFor([&] { return modbus_read_registers(c, 50, 1, &v) == 1; }, 15000)) << log();
  EXPECT_EQ(v, 0x1234);
  // The poller's tag went bad and came back.
  EXPECT_TRUE(waitFor([&] { return log().find("level good again") != std::string::npos; }, 5000)) << log();
}

TEST_F(Gateway, CheckReportsEveryErrorWithItsLine) {
  const std::string path = writeConfig(config("[[channel.tag]]\nname = \"level\"\ntag = \"01X0100\"\nbogus = 1\n"));
  ChildProcess check(GATEWAY_PATH, {"--config", path, "--check", "--driver", DRIVER_PATH});
  // --check must end with exit code 64 for this file and report all three errors, not only the
  // first.
  EXPECT_EQ(check.wait(10000), 64);
  const std::string err = check.err();
  EXPECT_NE(err.find(path + ":14: channel 'line1', tag 2: tag '01X0100'"), std::string::npos) << err;
  EXPECT_NE(err.find(path + ":15: channel 'line1', tag 2: unknown key 'bogus'"), std::string::npos) << err;
  EXPECT_NE(err.find("tag name 'level' given twice"), std::string::npos) << err;

  // The same config without the extra tag passes the check with exit code 0 and prints "good".
  ChildProcess good(GATEWAY_PATH, {"--config", writeConfig(config()), "--check", "--driver", DRIVER_PATH});
  EXPECT_EQ(good.wait(10000), 0);
  EXPECT_NE(good.out().find("good"), std::string::npos);
}

}  // namespace
