// The gateway on an MQTT broker (libmosquitto): every named tag's value,
// writes to the tags, the gateway's status and each line's counts.
//
//   <topic>/<gateway>/status                  "online", retained; "offline" (the will)
//   <topic>/<gateway>/<channel>/<tag>         {"value": 21.5, "quality": "good", "time": "..."},
//   retained <topic>/<gateway>/<channel>/<tag>/set     a number, or {"value": ...}: written to the
//   tag <topic>/<gateway>/<channel>/<tag>/result  {"value": ..., "code": 0, "reason": ""}
//   <topic>/<gateway>/<channel>/stats         the counts per station, every stats_ms
//
// The lines never wait for the broker: the network runs on libmosquitto's
// thread and the values are taken from the pollers by a thread of the
// publisher's own. A value is published when it changes and again at least
// every publish_max_ms. While the broker is away only the latest value of
// each tag is kept; it is published when the connection is back
// (libmosquitto reconnects with a growing pause).
#ifndef TAVRO_TOOLS_GATEWAY_MQTT_PUBLISHER_H
#define TAVRO_TOOLS_GATEWAY_MQTT_PUBLISHER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel_driver.h"
#include "config.h"
#include "line.h"
#include "poller.h"

struct mosquitto;
struct mosquitto_message;

namespace gateway {

// "2026-12-13T07:05:01.123+01:00", local time.
std::string IsoTime(std::chrono::system_clock::time_point t);

// The message of a tag's value: null when bad, with the reason.
std::string ValueMessage(const hostlib::Tag& tag, const TagValue& value);
// The answer to a write; value is JSON (a number, or null).
std::string ResultMessage(const std::string& value, int code, const std::string& reason);
// A line's counts per station.
std::string StatsMessage(const std::map<int, hostlib::Counters>& stations,
                         std::chrono::system_clock::time_point t);
// Whether b is news against a, the value last published.
bool ValueChanged(const TagValue& a, const TagValue& b);

struct MqttChannel {
  std::string name;
  TagPoller* poller = nullptr;
  Line* line = nullptr;
  ChannelDriver* driver = nullptr;  // the writes, and the counts
};

class MqttPublisher {
 public:
  using Log = std::function<void(const std::string& level, const std::string& text)>;
  MqttPublisher(MqttConfig config, std::string gateway, std::vector<MqttChannel> channels, Log log);
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Sets the client up and starts connecting; false with the reason when
  // the settings are refused (a TLS file that cannot be read). A broker
  // that is not there is no error: it is tried again until it is.
  bool Start(std::string& error);
  // Publishes "offline", disconnects and ends the threads.
  void Stop();

 private:
  struct Published {
    TagValue value;
    std::chrono::steady_clock::time_point at;
    bool sent = false;
  };
  struct Result {
    std::size_t channel;
    std::size_t tag;
    std::string message;
  };

  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  // Starts a connection; false when the settings are refused.
  bool Connect();
  void Connected(int rc);
  void Disconnected(int rc);
  void Received(const mosquitto_message& message);
  void Answer(std::size_t channel, std::size_t tag, std::string message);
  bool Publish(const std::string& topic, const std::string& payload, bool retain);
  void Run();

  std::string TagTopic(std::size_t channel, std::size_t tag) const;

  const MqttConfig config_;
  const std::string gateway_;
  const std::vector<MqttChannel> channels_;
  Log log_;
  const std::string base_;  // <topic>/<gateway>
  std::map<std::string, std::pair<std::size_t, std::size_t>> setTopics_;
  mosquitto* client_ = nullptr;
  bool libraryUp_ = false;
  std::atomic<bool> connected_{false};
  std::atomic<bool> everConnected_{false};

  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool republish_ = false;      // connected (again): every value goes out
  std::deque<Result> results_;  // answers to writes, to be published
  std::thread thread_;

  // The publisher's thread only (and Start and Stop around it).
  std::vector<std::vector<Published>> published_;
  bool looping_ = false;  // libmosquitto's thread runs
  std::chrono::seconds retry_{0};
  std::chrono::steady_clock::time_point nextTry_;
};

}  // namespace gateway

#endif
