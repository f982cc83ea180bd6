// tavro-gateway on a real MQTT broker: Debian's mosquitto on a loopback
// port of its own, the gateway as a process with plcsim's stations on a
// pseudo-terminal, and a libmosquitto client that watches and writes.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/gateway/loopback.h"
#include "tests/support/child_process.h"

namespace {

using gateway_test::freePort;
using gateway_test::waitFor;

using nlohmann::json;
using tavro::test::ChildProcess;
using tavro::test::TempDir;
using Clock = std::chrono::steady_clock;



// Tells whether something listens on the loopback port by trying a TCP connect and closing the
// socket at once; used to wait for the broker to come up.
bool accepts(std::uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// One received MQTT message; retained is the retain flag as delivered, which is set when the
// broker hands a stored message to a new subscriber.
struct Message {
  std::string topic;
  std::string payload;
  bool retained;
};

// A client of the broker that keeps every message under tavro/#.
class Watcher {
 public:
  explicit Watcher(std::uint16_t port) {
    // No client id and a clean session; this object is passed as the user data the callbacks get
    // back as self.
    client_ = mosquitto_new(nullptr, true, this);
    // The callback runs on the network thread started by mosquitto_loop_start, so messages_ is
    // guarded by lock_ here and in every reader.
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* w = static_cast<Watcher*>(self);
      std::lock_guard<std::mutex> guard(w->lock_);
      w->messages_.push_back(
          {m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen), m->retain});
    });
    // Subscribing in the connect callback rather than after mosquitto_connect means the
    // subscription is made again on every connection the client makes.
    mosquitto_connect_callback_set(client_, [](mosquitto* c, void*, int rc) {
      if (rc == 0) mosquitto_subscribe(c, nullptr, "tavro/#", 1);
    });
    // The connect happens before the loop thread starts; connected_ records only whether this
    // first attempt succeeded, with a keepalive of 10 s.
    connected_ = mosquitto_connect(client_, "127.0.0.1", port, 10) == MOSQ_ERR_SUCCESS;
    mosquitto_loop_start(client_);
  }
  ~Watcher() {
    mosquitto_disconnect(client_);
    // Disconnect first so the loop thread can end by itself; false means loop_stop waits for it
    // instead of forcing it.
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  bool connected() const { return connected_; }

  // The first message on topic from `from` on that satisfies ok, within
  // limitMs; its index is kept in `at`.
  std::optional<Message> wait(const std::string& topic,
                              const std::function<bool(const Message&)>& ok, int limitMs,
                              std::size_t from = 0, std::size_t* at = nullptr) {
    // messages_ only ever grows, so indices stay valid and from and at work as cursors across
    // calls; the tests pass 0 as limitMs to look only at what has already arrived.
    std::optional<Message> found;
    waitFor(
        [&] {
          std::lock_guard<std::mutex> guard(lock_);
          for (std::size_t i = from; i < messages_.size(); ++i) {
            if (messages_[i].topic == topic && ok(messages_[i])) {
              found = messages_[i];
              if (at) *at = i;
              return true;
            }
          }
          return false;
        },
        limitMs);
    return found;
  }
  // The first message on topic from the start of the list, whatever its payload.
  std::optional<Message> wait(const std::string& topic, int limitMs) {
    return wait(
        topic, [](const Message&) { return true; }, limitMs);
  }
  std::size_t count() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_.size();
  }
  std::string all() {
    std::lock_guard<std::mutex> guard(lock_);
    std::string s;
    for (const Message& m : messages_) s += m.topic + " " + m.payload + "\n";
    return s;
  }
  // Published with QoS 1; retain asks the broker to keep the message for later subscribers.
  void publish(const std::string& topic, const std::string& payload, bool retain = false) {
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 1, retain);
  }

 private:
  mosquitto* client_ = nullptr;
  bool connected_ = false;
  std::mutex lock_;
  std::vector<Message> messages_;
};

class GatewayMqtt : public ::testing::Test {
 protected:
  // libmosquitto is set up once for all tests of the suite, before any Watcher is made, and
  // cleaned up after the last.
  static void SetUpTestSuite() { mosquitto_lib_init(); }
  static void TearDownTestSuite() { mosquitto_lib_cleanup(); }

  void SetUp() override {
    alarm(120);
    // The pseudo-terminal link lives inside the test's own temporary directory.
    link = dir / "plc";
    modbusPort = freePort();
    brokerPort = freePort();
    // The broker listens only on loopback, lets clients in without login and keeps nothing on
    // disk, so a restarted broker has no retained messages from before.
    dir.write("broker.conf", "listener " + std::to_string(brokerPort) +
                                 " 127.0.0.1\nallow_anonymous true\npersistence false\n");
    // Broker and plcsim start for every test, but the gateway does not, because some tests act
    // before it starts or take the broker away first.
    startBroker();
    startPlcsim();
  }
  void TearDown() override {
    if (gateway) gateway->stop(SIGKILL, 2000);
    if (plcsim) plcsim->stop(SIGTERM, 2000);
    if (broker) broker->stop(SIGTERM, 2000);
    alarm(0);
  }

  void startBroker() {
    ChildProcess::Options o;
    o.errPath = dir / "broker.log";
    broker = std::make_unique<ChildProcess>(MOSQUITTO_PATH,
                                            std::vector<std::string>{"-c", dir / "broker.conf"}, o);
    // Ready once the port accepts a connection; otherwise the broker's log is shown.
    ASSERT_TRUE(waitFor([&] { return accepts(brokerPort); }, 3000))
        << tavro::test::readFile(dir / "broker.log");
  }

  void startPlcsim() {
    plcsim = std::make_unique<ChildProcess>(
        PLCSIM_PATH,
        std::vector<std::string>{"--link", link, "--stations", "1,2", "--set", "01W0100=0x1234",
                                 "--set", "01W0102=0x4049", "--set", "01W0104=0x0FDB"});
    struct stat st {};
    ASSERT_TRUE(waitFor([&] { return lstat(link.c_str(), &st) == 0; }, 3000))
        << "plcsim made no link";
  }

  // Four tags polled every 100 ms: level is a word of station 1, temp an f32 over two words from
  // 0102, flag bit 3 of station 2's word 0100, and far a word of station 3, which plcsim does not
  // simulate.
  void startGateway(const std::string& mqttExtra = "") {
    // mqttExtra is appended after stats_ms, so its lines become keys of the [mqtt] table.
    dir.write("gateway.toml",
              "[gateway]\nname = \"gw\"\n[[channel]]\nname = \"line1\"\nport = \"" + link +
                  "\"\ntimeout_ms = 50\nmodbus = \"127.0.0.1:" + std::to_string(modbusPort) +
                  "\"\n"
                  "[[channel.tag]]\nname = \"level\"\ntag = \"01W0100\"\npoll_ms = 100\n"
                  "[[channel.tag]]\nname = \"temp\"\ntag = \"01W0102:f32\"\npoll_ms = 100\n"
                  "[[channel.tag]]\nname = \"flag\"\ntag = \"02W01003\"\npoll_ms = 100\n"
                  "[[channel.tag]]\nname = \"far\"\ntag = \"03W0100\"\npoll_ms = 100\n"
                  "[mqtt]\nbroker = \"127.0.0.1:" +
                  std::to_string(brokerPort) + "\"\nstats_ms = 300\n" + mqttExtra);
    ChildProcess::Options o;
    o.errPath = dir / "gateway.log";
    gateway = std::make_unique<ChildProcess>(
        GATEWAY_PATH,
        std::vector<std::string>{"--config", dir / "gateway.toml", "--driver", DRIVER_PATH}, o);
    // The log is shown if "running" does not appear within 5 s.
    ASSERT_TRUE(waitFor([&] { return log().find("running") != std::string::npos; }, 5000)) << log();
  }
  std::string log() const { return tavro::test::readFile(dir / "gateway.log"); }

  // A word through Modbus: register r is the word at byte address 2r.
  std::uint16_t readRegister(int unit, int reg) {
    // A new connection per call with a 3 s response timeout; 0xFFFF is returned when the connect
    // or the read fails.
    modbus_t* c = modbus_new_tcp("127.0.0.1", modbusPort);
    modbus_set_response_timeout(c, 3, 0);
    std::uint16_t v = 0xFFFF;
    if (modbus_connect(c) == 0) {
      modbus_set_slave(c, unit);
      // Register 50 is byte address 100, the word named 0100 in the tag texts.
      if (modbus_read_registers(c, reg, 1, &v) != 1) v = 0xFFFF;
    }
    modbus_close(c);
    modbus_free(c);
    return v;
  }
  bool writeRegister(int unit, int reg, std::uint16_t value) {
    modbus_t* c = modbus_new_tcp("127.0.0.1", modbusPort);
    modbus_set_response_timeout(c, 3, 0);
    bool ok = modbus_connect(c) == 0;
    // The slave is set even if the connect failed; ok then stays false and the write is skipped.
    modbus_set_slave(c, unit);
    ok = ok && modbus_write_register(c, reg, value) == 1;
    modbus_close(c);
    modbus_free(c);
    return ok;
  }

  // Matches a JSON payload whose "value" equals the given one; parse without exceptions, so
  // non-JSON payloads such as "online" just don't match.
  static std::function<bool(const Message&)> valueIs(const json& value) {
    return [value](const Message& m) {
      const json j = json::parse(m.payload, nullptr, false);
      return !j.is_discarded() && j.contains("value") && j["value"] == value;
    };
  }

  TempDir dir;
  std::string link;
  std::uint16_t modbusPort = 0;
  std::uint16_t brokerPort = 0;
  std::unique_ptr<ChildProcess> broker;
  std::unique_ptr<ChildProcess> plcsim;
  std::unique_ptr<ChildProcess> gateway;
};

// Local time to the millisecond with a signed hours:minutes offset, the form the gateway puts in
// "time".
const std::regex kIsoTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");

TEST_F(GatewayMqtt, PublishesEveryTagWithQualityAndTimeRetained) {
  startGateway();
  Watcher w(brokerPort);
  ASSERT_TRUE(w.connected());
  // The gateway's status topic is expected to hold "online" while it runs.
  const auto status = w.wait("tavro/gw/status", 3000);
  ASSERT_TRUE(status) << w.all() << log();
  EXPECT_EQ(status->payload, "online");

  const auto level = w.wait("tavro/gw/line1/level", 3000);
  ASSERT_TRUE(level) << w.all();
  const json l = json::parse(level->payload);
  // 0x1234 is 4660, the word plcsim was started with at 01W0100.
  EXPECT_EQ(l["value"], 0x1234);
  EXPECT_EQ(l["quality"], "good");
  EXPECT_TRUE(std::regex_match(l["time"].get<std::string>(), kIsoTime)) << l;
  EXPECT_FALSE(l.contains("reason"));

  const auto temp = w.wait("tavro/gw/line1/temp", 3000);
  ASSERT_TRUE(temp) << w.all();
  // The words 0x4049 and 0x0FDB, high word first, make the f32 expected near 3.14159.
  EXPECT_NEAR(json::parse(temp->payload)["value"].get<double>(), 3.14159, 1e-5);

  // Station 3 is not on the line: its tag is bad, with the driver's reason.
  const auto far = w.wait("tavro/gw/line1/far", 3000);
  ASSERT_TRUE(far) << w.all();
  const json f = json::parse(far->payload);
  EXPECT_EQ(f["quality"], "bad");
  EXPECT_TRUE(f["value"].is_null());
  EXPECT_FALSE(f["reason"].get<std::string>().empty());

  // Counts per station, station 3's all lost.
  const auto stats = w.wait(
      "tavro/gw/line1/stats",
      [](const Message& m) {
        const json j = json::parse(m.payload);
        return j["stations"].contains("1") && j["stations"].contains("3");
      },
      3000);
  ASSERT_TRUE(stats) << w.all();
  const json s = json::parse(stats->payload)["stations"];
  EXPECT_GT(s["1"]["ok"].get<int>(), 0);
  EXPECT_EQ(s["1"]["lost_percent"], 0.0);
  // Every request to station 3 is lost, while station 1 loses none.
  EXPECT_EQ(s["3"]["lost_percent"], 100.0);
  EXPECT_GT(s["3"]["failed"].get<int>(), 0);

  // An unchanged value is not published again before publish_max_ms; a
  // changed one at once. A late subscriber gets the latest, retained.
  const std::size_t before = w.count();
  ASSERT_TRUE(writeRegister(1, 50, 0x0042));
  std::size_t changedAt = 0;
  ASSERT_TRUE(w.wait("tavro/gw/line1/level", valueIs(0x42), 3000, before, &changedAt)) << w.all();
  // Nothing with the old value may have come after the change was made.
  EXPECT_FALSE(w.wait("tavro/gw/line1/level", valueIs(0x1234), 0, before));
  // A watcher connecting only now sees the level through the broker's retained copy, which must be
  // the changed value.
  Watcher late(brokerPort);
  const auto retained = late.wait("tavro/gw/line1/level", 3000);
  ASSERT_TRUE(retained);
  EXPECT_TRUE(retained->retained);
  EXPECT_TRUE(valueIs(0x42)(*retained)) << retained->payload;
}

TEST_F(GatewayMqtt, WritesReachTheStationAndAreAnswered) {
  Watcher w(brokerPort);
  ASSERT_TRUE(w.connected());
  // A request the broker kept is not written: it would be again at every
  // reconnect.
  w.publish("tavro/gw/line1/level/set", "5", true);
  ASSERT_TRUE(w.wait("tavro/gw/line1/level/set", 3000));
  startGateway();
  const auto refused = w.wait("tavro/gw/line1/level/result", 3000);
  ASSERT_TRUE(refused) << w.all() << log();
  EXPECT_NE(refused->payload.find("retain"), std::string::npos) << refused->payload;
  // The refused request must leave register 50 as plcsim set it.
  EXPECT_EQ(readRegister(1, 50), 0x1234);
  // Clearing it from the broker is an empty request, answered as such.
  w.publish("tavro/gw/line1/level/set", "", true);
  ASSERT_TRUE(w.wait(
      "tavro/gw/line1/level/result",
      [](const Message& m) { return m.payload.find("empty") != std::string::npos; }, 3000));

  struct Case {
    const char* tag;
    const char* payload;
    int code;              // -1: refused before the line (code 1, no value)
    int unit, reg;         // where to read it back; unit 0: nothing to read
    std::uint16_t expect;  // the register afterwards
  };
  // The cases run in order on the same stations, so refused requests expect the value the last
  // accepted one left, 4096 for level and 0x0008 for flag.
  const Case cases[] = {
      {"level", "77", 0, 1, 50, 77},
      {"level", "{\"value\": 4096}", 0, 1, 50, 4096},
      {"temp", "{\"value\": 2.5}", 0, 1, 51, 0x4020},  // f32 2.5 is 0x40200000, high word first
      {"flag", "1", 0, 2, 50, 0x0008},                 // bit 3 of station 2's word 0x0000
      {"level", "abc", -1, 1, 50, 4096},
      {"level", "{\"value\": 1, \"x\": 2}", -1, 1, 50, 4096},
      {"level", "70000", -1, 1, 50, 4096},
      {"flag", "2", -1, 2, 50, 0x0008},
      {"far", "5", 2, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " <- " + c.payload);
    // Taken before publishing, so the result of an earlier case isn't taken for this one's.
    const std::size_t from = w.count();
    const std::string topic = std::string("tavro/gw/line1/") + c.tag;
    w.publish(topic + "/set", c.payload);
    const auto result = w.wait(
        topic + "/result", [](const Message&) { return true; }, 3000, from);
    ASSERT_TRUE(result) << w.all() << log();
    const json r = json::parse(result->payload);
    // A refused request (code -1 here) is answered with code 1.
    EXPECT_EQ(r["code"], c.code < 0 ? 1 : c.code) << r;
    if (c.code < 0) {
      EXPECT_TRUE(r["value"].is_null()) << r;
    }
    if (c.code != 0) {
      EXPECT_FALSE(r["reason"].get<std::string>().empty()) << r;
    }
    if (c.unit != 0) {
      EXPECT_EQ(readRegister(c.unit, c.reg), c.expect);
    }
  }
}

TEST_F(GatewayMqtt, TheBrokerGoesAwayAndComesBackWhilePollingGoesOn) {
  startGateway();
  {
    Watcher w(brokerPort);
    ASSERT_TRUE(w.wait("tavro/gw/line1/level", valueIs(0x1234), 3000)) << w.all();
  }
  // The gateway stays up while the broker is stopped.
  broker->stop(SIGTERM, 2000);
  broker.reset();
  // The lines do not wait for the broker.
  ASSERT_TRUE(waitFor([&] { return log().find("lost") != std::string::npos; }, 3000)) << log();
  const auto t0 = Clock::now();
  ASSERT_TRUE(writeRegister(1, 50, 0x0055));
  EXPECT_EQ(readRegister(1, 50), 0x0055);
  // A write and a read through Modbus finish within a second while the broker is away, so serving
  // Modbus does not wait on MQTT.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  std::this_thread::sleep_for(
      std::chrono::milliseconds(300));  // a few polls while the broker is away

  startBroker();  // no persistence: nothing retained from before
  Watcher w(brokerPort);
  // Up to 10 s for the gateway to reconnect and publish again.
  const auto level = w.wait("tavro/gw/line1/level", 10000);
  ASSERT_TRUE(level) << w.all() << log();
  // The first level seen is the value written while the broker was away.
  EXPECT_TRUE(valueIs(0x55)(*level)) << level->payload;
  ASSERT_TRUE(w.wait("tavro/gw/status", 3000));
  EXPECT_NE(log().find("connected again"), std::string::npos) << log();
  // One message for that value, not one per poll while the broker was away.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::size_t at = 0;
  // Finds the first 0x55 message and its index, then requires none after it.
  ASSERT_TRUE(w.wait("tavro/gw/line1/level", valueIs(0x55), 0, 0, &at));
  EXPECT_FALSE(w.wait("tavro/gw/line1/level", valueIs(0x55), 0, at + 1)) << w.all();
}

TEST_F(GatewayMqtt, ABrokerNotThereAtTheStartIsTriedUntilItIs) {
  // The gateway starts with no broker listening on brokerPort.
  broker->stop(SIGTERM, 2000);
  broker.reset();
  startGateway("publish_max_ms = 400\n");
  // Modbus is served even though the broker cannot be reached.
  EXPECT_EQ(readRegister(1, 50), 0x1234);  // the gateway serves meanwhile
  startBroker();
  Watcher w(brokerPort);
  ASSERT_TRUE(w.wait("tavro/gw/line1/level", valueIs(0x1234), 5000)) << w.all() << log();

  // Unchanged, polled every 100 ms: published again every publish_max_ms,
  // not at each poll.
  const std::size_t from = w.count();
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  std::size_t level = 0;
  std::size_t at = from;
  // Each found message moves the cursor one past it, so each is counted once.
  while (w.wait("tavro/gw/line1/level", valueIs(0x1234), 0, at, &at)) {
    ++level;
    ++at;
  }
  EXPECT_GE(level, 2u) << w.all();
  EXPECT_LE(level, 4u) << w.all();
}

TEST_F(GatewayMqtt, TheStatusIsOfflineWhenTheGatewayStopsOrDies) {
  // The watcher connects before the gateway starts, so it sees every status message the gateway
  // causes.
  Watcher w(brokerPort);
  ASSERT_TRUE(w.connected());
  startGateway();
  std::size_t at = 0;
  ASSERT_TRUE(w.wait(
      "tavro/gw/status", [](const Message& m) { return m.payload == "online"; }, 3000, 0, &at))
      << log();
  EXPECT_EQ(gateway->stop(SIGTERM, 5000), 0);
  // The search starts at the online message, so only an offline after it counts.
  ASSERT_TRUE(w.wait(
      "tavro/gw/status", [](const Message& m) { return m.payload == "offline"; }, 3000, at))
      << w.all();

  startGateway();
  // Starts one past the first online, so the second run's online is found, and at moves to it.
  ASSERT_TRUE(w.wait(
      "tavro/gw/status", [](const Message& m) { return m.payload == "online"; }, 3000, at + 1,
      &at));
  // Killed without a chance to publish, so the offline seen next comes through the broker.
  gateway->signal(SIGKILL);
  ASSERT_TRUE(w.wait(
      "tavro/gw/status", [](const Message& m) { return m.payload == "offline"; }, 3000, at))
      << w.all();
  // The will is retained: a later subscriber learns it too.
  Watcher late(brokerPort);
  const auto status = late.wait("tavro/gw/status", 3000);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->payload, "offline");
}

}  // namespace
