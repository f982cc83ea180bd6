// tavro-gateway: serves the stations of each serial line as Modbus TCP
// units and polls named tags, as a long-running foreground service; with an
// [mqtt] table it publishes the tags to a broker and takes writes from it.
//
//   tavro-gateway --config FILE           run until SIGTERM or SIGINT
//   tavro-gateway --config FILE --check   check the file and exit (0, or 64)
#include <pthread.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channel_driver.h"
#include "config.h"
#include "line.h"
#include "mqtt_publisher.h"
#include "poller.h"
#include "server.h"
#include "tools/hostlib/channel.h"
#include "tools/hostlib/driver.h"
#include "tools/hostlib/messages.h"
#include "tools/hostlib/tags.h"

namespace gateway {
namespace {

// The sysexits values: 64 for usage and configuration errors, 69 when the driver, a listener or
// the broker cannot be set up.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 64;
constexpr int kExitUnavailable = 69;

// ---- Log ----------------------------------------------------------------------------

std::mutex logLock;
// Set by -v before any channel exists; afterwards only read, from handlers on other threads.
bool verbose = false;

// One line: time, level, where (the gateway, a channel, a station), text.
void logLine(const std::string& level, const std::string& where, const std::string& text) {
  // Lines come from the line threads, the servers and the publisher; the lock keeps each line
  // whole on stderr.
  std::lock_guard<std::mutex> guard(logLock);
  std::fprintf(stderr, "%s %s %s: %s\n", IsoTime(std::chrono::system_clock::now()).c_str(), level.c_str(), where.c_str(), text.c_str());
  std::fflush(stderr);
}

// ---- The configuration --------------------------------------------------------------

// Checks a tag as a transaction would use it: its type suffix, then the
// driver's parser (both words of a 32-bit tag).
TagCheck tagChecker(const hostlib::Driver& driver) {
  // Captures the driver by reference, so the driver must outlive the checker, as main's does.
  return [&driver](const std::string& text) -> std::optional<std::string> {
    hostlib::Tag tag;
    std::string error;
    if (!hostlib::parseTagText(text, tag, error)) return error;
    // A scratch channel with a default configuration runs the driver's preparation only to learn
    // whether the tag is accepted and to collect the messages that explain a refusal.
    hostlib::Channel scratch(driver, hostlib::ChannelConfig{});
    std::vector<hostlib::Message> messages;
    scratch.prepare(tag, &messages);
    if (tag.parseCode != 0) {
      const std::string why = hostlib::reasonOf(messages);
      return "the driver refuses it" + (why.empty() ? std::string() : " (" + why + ")");
    }
    return std::nullopt;
  };
}

hostlib::ChannelConfig hostConfig(const ChannelConfig& c) {
  hostlib::ChannelConfig h;
  h.port = c.port;
  h.params = PortParams{c.baud, c.dataBits, c.stopBits, c.parity};
  // Milliseconds become the driver's steps of 10 ms: timeout_ms = 1000 gives 100.
  h.timeout = c.timeoutMs / 10;
  h.device = c.device;
  return h;
}

// ---- One line -----------------------------------------------------------------------

struct Channel {
  std::string name;
  std::unique_ptr<hostlib::Channel> host;
  std::unique_ptr<Line> line;
  ChannelDriver* driver = nullptr;  // the line's
  std::unique_ptr<ModbusServer> server;
  std::unique_ptr<TagPoller> poller;
};

// Everything a channel says goes to the log under its name; the driver's
// alarms always, its notes with --verbose.
void wire(Channel& c) {
  const std::string where = c.name;
  c.host->setMessageHandler([where](const hostlib::Message& m) {
    // Alarms are logged as warnings in any case; other messages only with --verbose, as debug.
    if (m.cls != hostlib::kClassAlarm && !verbose) return;
    logLine(m.cls == hostlib::kClassAlarm ? "warning" : "debug", where + (m.tag.empty() ? "" : " " + m.tag),
            m.text);
  });
  c.host->setNoteHandler([where](const std::string& text) { logLine("warning", where, text); });
}

int run(const GatewayConfig& config, const hostlib::Driver& driver) {
  // The signals that end the service are taken by this thread alone.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Blocked before any line, server or publisher thread starts; new threads inherit the mask, so
  // SIGINT and SIGTERM arrive only at the sigwait below.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // A write to a disconnected client then fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::unique_ptr<Channel>> channels;
  bool ok = true;
  for (const ChannelConfig& cc : config.channels) {
    auto c = std::make_unique<Channel>();
    c->name = cc.name;
    c->host = std::make_unique<hostlib::Channel>(driver, hostConfig(cc));
    wire(*c);
    const std::string where = cc.name;
    auto log = [where](const std::string& level, const std::string& text) { logLine(level, where, text); };
    auto driverOfLine = std::make_unique<ChannelDriver>(*c->host, log);
    // The Line owns the driver; this pointer stays valid as long as c->line and is handed to the
    // publisher with it.
    c->driver = driverOfLine.get();
    c->line = std::make_unique<Line>(std::move(driverOfLine), cc.queue);
    c->server = std::make_unique<ModbusServer>(*c->line, cc.modbusHost, cc.modbusPort, cc.connections,
                                               [where](const std::string& text) { logLine("info", where, text); });
    std::string error;
    // A listener that cannot start doesn't end the loop: every channel is still built, so each
    // such error is logged, and the service exits with 69 after the stop sequence.
    if (!c->server->Start(error)) {
      logLine("error", where, error);
      ok = false;
    } else {
      logLine("info", where, "Modbus TCP on " + cc.modbusHost + ":" + std::to_string(c->server->port()));
    }
    std::vector<PolledTag> tags;
    for (const TagConfig& tc : cc.tags) {
      PolledTag p;
      std::string why;
      // The result is ignored because LoadConfig already ran this parse through tagChecker;
      // prepare then readies the tag on this channel's driver.
      hostlib::parseTagText(tc.tag, p.tag, why);  // checked with the configuration
      p.tag.name = tc.name;
      c->host->prepare(p.tag);
      p.pollMs = tc.pollMs;
      tags.push_back(std::move(p));
    }
    c->poller = std::make_unique<TagPoller>(*c->line, std::move(tags), hostlib::WordOrder::kHighFirst, log);
    c->poller->Start();
    channels.push_back(std::move(c));
  }

  std::unique_ptr<MqttPublisher> mqtt;
  // The publisher starts only when every Modbus server started.
  if (ok && config.mqtt.enabled) {
    std::vector<MqttChannel> published;
    for (auto& c : channels) published.push_back({c->name, c->poller.get(), c->line.get(), c->driver});
    mqtt = std::make_unique<MqttPublisher>(config.mqtt, config.name, std::move(published),
                                           [&config](const std::string& level, const std::string& text) {
                                             logLine(level, config.name, text);
                                           });
    std::string error;
    if (!mqtt->Start(error)) {
      logLine("error", config.name, error);
      ok = false;
    }
  }

  int code = kExitOk;
  if (!ok) {
    code = kExitUnavailable;
  } else {
    logLine("info", config.name, "running");
    int signal = 0;
    // Blocks until SIGINT or SIGTERM while the other threads keep serving.
    sigwait(&stops, &signal);
    logLine("info", config.name, std::string("stopping (") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") + ")");
  }
  // The broker and clients first, then the pollers; each line finishes the
  // transaction under way and ends its channel.
  if (mqtt) mqtt->Stop();
  // Servers and pollers stop before the lines, so no new jobs reach a line while it drains.
  for (auto& c : channels) c->server->Stop();
  for (auto& c : channels) c->poller->Stop();
  for (auto& c : channels) c->line->Stop();
  logLine("info", config.name, "stopped");
  return code;
}

}  // namespace
}  // namespace gateway

int main(int argc, char** argv) {
  using namespace gateway;
  CLI::App app{"tavro-gateway: the PLC stations of serial lines as Modbus TCP units, with polled named tags"};
  app.set_version_flag("--version", std::string("tavro-gateway ") + TAVRO_GATEWAY_VERSION);
  std::string configPath;
  std::string driverPath;
  bool check = false;
  app.add_option("-c,--config", configPath, "The configuration (TOML)")->required()->type_name("FILE");
  app.add_flag("--check", check, "Check the configuration, report every error with its line, and exit");
  app.add_option("--driver", driverPath, "The driver library (default: beside the program, then ../lib)")
      ->type_name("PATH");
  app.add_flag("-v,--verbose", verbose, "Log the driver's notes too, not only its alarms");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end parsing with exit code 0; app.exit prints their text and returns
    // it.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "tavro-gateway: %s\nRun 'tavro-gateway --help' for the options.\n", e.what());
    return kExitUsage;
  }

  hostlib::Driver driver;
  std::string error;
  // Without --driver the first existing default path is taken; empty means none exists.
  if (driverPath.empty()) driverPath = hostlib::Driver::firstExisting(hostlib::Driver::defaultCandidates());
  if (driverPath.empty()) {
    std::fprintf(stderr, "tavro-gateway: the driver library was not found beside the program or in ../lib; give --driver\n");
    return kExitUnavailable;
  }
  if (!driver.load(driverPath, error)) {
    std::fprintf(stderr, "tavro-gateway: %s\n", error.c_str());
    return kExitUnavailable;
  }
  // Driver messages reaching this handler are logged under "driver": alarms always, the rest only
  // with --verbose.
  hostlib::setFallbackHandler([](const hostlib::Message& m) {
    if (m.cls == hostlib::kClassAlarm || verbose) logLine(hostlib::classWord(m.cls), "driver", m.text);
  });

  const LoadResult loaded = LoadConfigFile(configPath, tagChecker(driver));
  for (const ConfigError& e : loaded.errors)
    std::fprintf(stderr, "%s:%s %s\n", configPath.c_str(), e.line > 0 ? (std::to_string(e.line) + ":").c_str() : "",
                 e.reason.c_str());
  // A single error is enough to refuse both running and --check, with 64.
  if (!loaded.errors.empty()) return kExitUsage;
  if (check) {
    std::size_t tags = 0;
    for (const auto& c : loaded.config.channels) tags += c.tags.size();
    // For example "FILE: good: gateway plant-a, 1 channel, 3 tags".
    std::printf("%s: good: gateway %s, %zu channel%s, %zu tag%s\n", configPath.c_str(), loaded.config.name.c_str(),
                loaded.config.channels.size(), loaded.config.channels.size() == 1 ? "" : "s", tags,
                tags == 1 ? "" : "s");
    return kExitOk;
  }
  return run(loaded.config, driver);
}
