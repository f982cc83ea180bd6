// tavro_mqtt_bench: many tags on one line published to MQTT, against the
// changes made.
//
// A mosquitto broker on a free loopback port, plcsim on a pseudo-terminal, and
// tavro-gateway with N word tags of one station (default 200) polled every
// P ms run as processes. A libmodbus client changes registers through the
// gateway at a steady rate; a libmosquitto subscriber counts the messages of
// the tags' topics. Each change should be published once: a change is seen by
// the next poll of its tag, and a value that did not change is published
// again only after publish_max_ms (set far beyond the run). Two writes to one
// register within one poll interval are one change on the line, so the
// messages can be fewer than the writes, never more.
#include <modbus/modbus.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/gateway/loopback.h"
#include "tests/support/child_process.h"

namespace {

using tavro::test::ChildProcess;
using Clock = std::chrono::steady_clock;

struct Counter {
  std::mutex lock;
  std::map<std::string, int> messages;
  std::map<std::string, std::string> last;  // the last payload of each tag
  std::string prefix;
};

void onMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* c = static_cast<Counter*>(self);
  const std::string topic = m->topic;
  if (topic.rfind(c->prefix, 0) != 0) return;
  const std::string tag = topic.substr(c->prefix.size());
  if (tag.find('/') != std::string::npos || tag == "stats") return;
  std::lock_guard<std::mutex> guard(c->lock);
  ++c->messages[tag];
  c->last[tag] = std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
}

int total(Counter& c) {
  std::lock_guard<std::mutex> guard(c.lock);
  int n = 0;
  for (const auto& [tag, count] : c.messages) n += count;
  return n;
}

std::size_t tagsSeen(Counter& c) {
  std::lock_guard<std::mutex> guard(c.lock);
  return c.messages.size();
}

}  // namespace

int main(int argc, char** argv) {
  int tags = 200;
  int pollMs = 500;
  double seconds = 10;
  double changesPerSecond = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tags" && i + 1 < argc) {
      tags = std::atoi(argv[++i]);
    } else if (a == "--poll-ms" && i + 1 < argc) {
      pollMs = std::atoi(argv[++i]);
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--changes" && i + 1 < argc) {
      changesPerSecond = std::atof(argv[++i]);
    } else if (a == "--quick") {
      seconds = 2;
    } else {
      std::fprintf(stderr, "usage: tavro_mqtt_bench [--tags N] [--poll-ms MS] [--seconds S] [--changes PER_S] [--quick]\n");
      return a == "--help" ? 0 : 64;
    }
  }
  if (tags < 1 || tags > 3000 || pollMs < 10 || changesPerSecond <= 0) {
    std::fprintf(stderr, "tavro_mqtt_bench: a setting out of range\n");
    return 64;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  tavro::test::TempDir dir;
  const std::uint16_t brokerPort = gateway_test::freePort();
  const std::uint16_t modbusPort = gateway_test::freePort();
  const std::string link = "/tmp/mb" + std::to_string(getpid() % 10000);

  dir.write("broker.conf", "listener " + std::to_string(brokerPort) + " 127.0.0.1\nallow_anonymous true\n");
  ChildProcess::Options quiet;
  quiet.errPath = dir / "broker.log";
  ChildProcess broker(MOSQUITTO_PATH, {"-c", dir / "broker.conf"}, quiet);
  unlink(link.c_str());
  ChildProcess plcsim(PLCSIM_PATH, {"--link", link, "--stations", "1"});
  if (!gateway_test::waitFor([&] { return access(link.c_str(), F_OK) == 0; }, 3000)) {
    std::fprintf(stderr, "tavro_mqtt_bench: plcsim made no link\n");
    return 1;
  }
  std::string config = "[gateway]\nname = \"bench\"\n[mqtt]\nbroker = \"127.0.0.1:" + std::to_string(brokerPort) +
                       "\"\npublish_max_ms = 3600000\nstats_ms = 3600000\n[[channel]]\nname = \"line1\"\nport = \"" +
                       link + "\"\ntimeout_ms = 100\nmodbus = \"127.0.0.1:" + std::to_string(modbusPort) + "\"\n";
  for (int i = 0; i < tags; ++i) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "01W%04d", 2 * i);
    config += "[[channel.tag]]\nname = \"t" + std::to_string(i) + "\"\ntag = \"" + tag + "\"\npoll_ms = " +
              std::to_string(pollMs) + "\n";
  }
  dir.write("gateway.toml", config);
  ChildProcess::Options gwOut;
  gwOut.errPath = dir / "gateway.log";
  ChildProcess gateway(GATEWAY_PATH, {"--config", dir / "gateway.toml", "--driver", DRIVER_PATH}, gwOut);

  mosquitto_lib_init();
  Counter counter;
  counter.prefix = "tavro/bench/line1/";
  mosquitto* sub = mosquitto_new(nullptr, true, &counter);
  mosquitto_message_callback_set(sub, onMessage);
  if (!gateway_test::waitFor([&] { return mosquitto_connect(sub, "127.0.0.1", brokerPort, 30) == MOSQ_ERR_SUCCESS; },
                             5000)) {
    std::fprintf(stderr, "tavro_mqtt_bench: no broker\n");
    return 1;
  }
  mosquitto_subscribe(sub, nullptr, "tavro/bench/line1/+", 1);
  mosquitto_loop_start(sub);

  // Every tag's first value (retained or fresh), then count from zero.
  if (!gateway_test::waitFor([&] { return tagsSeen(counter) == static_cast<std::size_t>(tags); }, 20000)) {
    std::fprintf(stderr, "tavro_mqtt_bench: only %zu of %d tags arrived\n%s\n", tagsSeen(counter), tags,
                 tavro::test::readFile(dir / "gateway.log").c_str());
    return 1;
  }
  const int before = total(counter);

  modbus_t* c = modbus_new_tcp("127.0.0.1", modbusPort);
  modbus_set_response_timeout(c, 5, 0);
  if (modbus_connect(c) != 0) {
    std::fprintf(stderr, "tavro_mqtt_bench: no Modbus connection\n");
    return 1;
  }
  modbus_set_slave(c, 1);
  std::mt19937 random(12345);
  std::vector<std::uint16_t> value(static_cast<std::size_t>(tags), 0);
  int writes = 0;
  int failed = 0;
  const auto step = std::chrono::duration<double>(1.0 / changesPerSecond);
  const auto start = Clock::now();
  auto next = start;
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    const auto r = static_cast<int>(random() % static_cast<unsigned>(tags));
    value[static_cast<std::size_t>(r)] = static_cast<std::uint16_t>(value[static_cast<std::size_t>(r)] + 1);
    if (modbus_write_register(c, r, value[static_cast<std::size_t>(r)]) == 1)
      ++writes;
    else
      ++failed;
    next += std::chrono::duration_cast<Clock::duration>(step);
    std::this_thread::sleep_until(next);
  }
  // The last changes reach the next poll of their tags.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * pollMs + 500));
  const int messages = total(counter) - before;
  // Every tag's last message carries its register's last value.
  int stale = 0;
  {
    std::lock_guard<std::mutex> guard(counter.lock);
    for (int i = 0; i < tags; ++i) {
      const std::string& payload = counter.last["t" + std::to_string(i)];
      const std::size_t at = payload.find("\"value\":");
      const long v = at == std::string::npos ? -1 : std::strtol(payload.c_str() + at + 8, nullptr, 10);
      if (v != value[static_cast<std::size_t>(i)]) ++stale;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("tavro_mqtt_bench: %d tags of one station polled every %d ms, published to mosquitto\n", tags, pollMs);
  std::printf("  writes through Modbus: %d in %.1f s (%d failed)\n", writes, seconds, failed);
  std::printf("  tags whose last message is not their last value: %d\n", stale);
  std::printf("  messages on the tags' topics: %d (%.2f a write; at most 1: writes to one register within one poll\n"
              "  interval are one change); %.1f messages/s\n",
              messages, writes ? static_cast<double>(messages) / writes : 0.0, messages / elapsed);

  modbus_close(c);
  modbus_free(c);
  mosquitto_loop_stop(sub, true);
  mosquitto_destroy(sub);
  mosquitto_lib_cleanup();
  gateway.stop(SIGTERM, 5000);
  plcsim.stop(SIGTERM, 2000);
  broker.stop(SIGTERM, 2000);
  unlink(link.c_str());
  const bool ok = failed == 0 && stale == 0 && messages <= writes && messages > 0;
  std::printf("%s\n", ok ? "every change published once at most, and every tag's last message holds its last value"
                         : "FAILED: a write failed, a change was lost or published twice");
  return ok ? 0 : 1;
}
