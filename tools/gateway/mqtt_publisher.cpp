/*
 * Bridges the pollers and drivers to an MQTT broker through libmosquitto. Start configures the
 * client and begins connecting. libmosquitto's network thread then calls Connected, Disconnected
 * and Received, while the publisher's own thread in Run publishes tag values, queued write results
 * and station statistics. The two threads share stopping_, republish_ and the results_ queue under
 * lock_, use wake_ to rouse Run, and share the atomic connected_ flag. A set message is checked
 * first, then handed to the channel's line as a task that writes the tag and queues its answer.
 */
#include "mqtt_publisher.h"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "mqtt_payload.h"

namespace gateway {
namespace {

constexpr auto kScan =
    std::chrono::milliseconds(50);  // how often the pollers' values are looked at
constexpr unsigned kReconnectFirstS = 1;
constexpr unsigned kReconnectMaxS = 30;

// Encodes text as a JSON string, replacing invalid UTF-8 instead of throwing, so any driver
// message can be embedded.
std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Formats local time as ISO 8601 with milliseconds and a colon in the zone offset: strftime's
// "+0100" is split after three characters into "+01" and ":00".
std::string IsoTime(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds).count();
  std::tm local{};
  localtime_r(&t, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &local);  // +0100
  const std::string z(zone);
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03lld%s:%s", date, static_cast<long long>(ms),
                z.substr(0, 3).c_str(), z.substr(3).c_str());
  return out;
}

std::string ValueMessage(const hostlib::Tag& tag, const TagValue& v) {
  std::string m = "{\"value\":" + (v.good ? hostlib::jsonValue(tag, v.bits) : std::string("null"));
  m += std::string(",\"quality\":\"") + (v.good ? "good" : "bad") + "\"";
  m += ",\"time\":\"" + IsoTime(v.time) + "\"";
  if (!v.good) m += ",\"reason\":" + quoted(v.reason);
  return m + "}";
}

// value is inserted as raw JSON text (a jsonValue result or "null"), while reason is quoted.
std::string ResultMessage(const std::string& value, int code, const std::string& reason) {
  return "{\"value\":" + value + ",\"code\":" + std::to_string(code) +
         ",\"reason\":" + quoted(reason) + "}";
}

std::string StatsMessage(const std::map<int, hostlib::Counters>& stations,
                         std::chrono::system_clock::time_point t) {
  nlohmann::json s = nlohmann::json::object();
  for (const auto& [station, c] : stations) {
    s[std::to_string(station)] = {{"transactions", c.transactions}, {"ok", c.ok},
                                  {"refused", c.refused},           {"failed", c.failed},
                                  {"retries", c.retries},           {"skipped", c.skipped},
                                  {"lost_percent", c.lostPercent()}};
  }
  return nlohmann::json{{"time", IsoTime(t)}, {"stations", s}}.dump();
}

// A value counts as changed when it becomes known or unknown or flips quality; a good value also
// counts as changed when its bits differ, and a bad one when its reason differs.
bool ValueChanged(const TagValue& a, const TagValue& b) {
  if (a.known != b.known || a.good != b.good) return true;
  return a.good ? a.bits != b.bits : a.reason != b.reason;
}

// Maps each tag's "<base>/<channel>/<tag>/set" topic to its channel and tag index so Received can
// look it up; published_ uses the same indices. A channel without a poller gets no tags and no
// topics.
MqttPublisher::MqttPublisher(MqttConfig config, std::string gateway,
                             std::vector<MqttChannel> channels, Log log)
    : config_(std::move(config)),
      gateway_(std::move(gateway)),
      channels_(std::move(channels)),
      log_(std::move(log)),
      base_(config_.topic + "/" + gateway_) {
  published_.resize(channels_.size());
  for (std::size_t c = 0; c < channels_.size(); ++c) {
    const std::size_t n = channels_[c].poller ? channels_[c].poller->tags().size() : 0;
    published_[c].resize(n);
    for (std::size_t t = 0; t < n; ++t) setTopics_[TagTopic(c, t) + "/set"] = {c, t};
  }
}

// Stop joins Run and ends the network thread before the client is destroyed; the library is
// cleaned up only if Start initialised it.
MqttPublisher::~MqttPublisher() {
  Stop();
  if (client_) mosquitto_destroy(client_);
  if (libraryUp_) mosquitto_lib_cleanup();
}

std::string MqttPublisher::TagTopic(std::size_t c, std::size_t t) const {
  return base_ + "/" + channels_[c].name + "/" + channels_[c].poller->tags()[t].tag.name;
}

bool MqttPublisher::Start(std::string& error) {
  mosquitto_lib_init();
  libraryUp_ = true;
  // Clean session is on, and this is passed as user data so the static callbacks can reach the
  // instance.
  client_ = mosquitto_new(config_.clientId.c_str(), true, this);
  if (!client_) {
    error = "MQTT: no client (out of memory)";
    return false;
  }
  auto fail = [&](const std::string& what, int rc) {
    error = "MQTT: " + what + ": " + mosquitto_strerror(rc);
    return false;
  };
  int rc = mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (rc != MOSQ_ERR_SUCCESS) return fail("protocol", rc);
  if (!config_.username.empty()) {
    rc = mosquitto_username_pw_set(client_, config_.username.c_str(),
                                   config_.password.empty() ? nullptr : config_.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return fail("username", rc);
  }
  // Each file is checked for readability first, so an unreadable one is reported with its name and
  // errno text; the client certificate and key are only used when a CA file is set.
  if (!config_.caFile.empty()) {
    for (const auto& [key, path] : {std::pair<const char*, const std::string&>{"ca_file", config_.caFile},
                                    {"cert_file", config_.certFile},
                                    {"key_file", config_.keyFile}}) {
      if (!path.empty() && access(path.c_str(), R_OK) != 0) {
        error = std::string("MQTT: ") + key + " " + path + ": " + std::strerror(errno);
        return false;
      }
    }
    rc = mosquitto_tls_set(client_, config_.caFile.c_str(), nullptr,
                           config_.certFile.empty() ? nullptr : config_.certFile.c_str(),
                           config_.keyFile.empty() ? nullptr : config_.keyFile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return fail("TLS (ca_file, cert_file, key_file)", rc);
  }
  const std::string status = base_ + "/status";
  // The broker publishes this retained "offline" will only if the gateway drops without
  // disconnecting; Stop publishes "offline" itself on a normal shutdown.
  rc = mosquitto_will_set(client_, status.c_str(), 7, "offline", config_.qos, true);
  if (rc != MOSQ_ERR_SUCCESS) return fail("last will", rc);
  mosquitto_reconnect_delay_set(client_, kReconnectFirstS, kReconnectMaxS, true);
  mosquitto_connect_callback_set(client_, &MqttPublisher::OnConnect);
  mosquitto_disconnect_callback_set(client_, &MqttPublisher::OnDisconnect);
  mosquitto_message_callback_set(client_, &MqttPublisher::OnMessage);

  // The callbacks must be set before connecting. Connect returns false only when the connection
  // cannot be set up at all; an unreachable broker still returns true and is retried by Run, so
  // Start succeeds without a broker.
  if (!Connect())
    return fail("broker " + config_.host + ":" + std::to_string(config_.port), MOSQ_ERR_INVAL);
  thread_ = std::thread([this] { Run(); });
  return true;
}

bool MqttPublisher::Connect() {
  const std::string broker = config_.host + ":" + std::to_string(config_.port);
  const int rc = mosquitto_connect_async(client_, config_.host.c_str(), config_.port,
                                         static_cast<int>(config_.keepalive));
  if (rc == MOSQ_ERR_INVAL) return false;
  if (rc != MOSQ_ERR_SUCCESS) {
    // Refused at once (a broker down on this host): libmosquitto's thread
    // would not try again, so the publisher's does, with a growing pause.
    if (retry_ == std::chrono::seconds(0))
      log_("warning",
           "MQTT broker " + broker + " not reached (" +
               (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc)) +
               "); trying again");
    const std::chrono::seconds first(kReconnectFirstS);
    const std::chrono::seconds most(kReconnectMaxS);
    // The pause doubles from zero: 1, 2, 4, 8, 16, then stays at 30 seconds; the warning is logged
    // only on the first failure, while retry_ is still zero.
    retry_ = std::min(std::max(2 * retry_, first), most);
    nextTry_ = std::chrono::steady_clock::now() + retry_;
    return true;
  }
  // Under way: from here libmosquitto's thread reconnects by itself.
  const int started = mosquitto_loop_start(client_);
  if (started != MOSQ_ERR_SUCCESS) {
    log_("error", std::string("MQTT: no network thread: ") + mosquitto_strerror(started));
    return false;
  }
  looping_ = true;
  return true;
}

void MqttPublisher::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Only the first call proceeds, so the destructor's call after an explicit Stop does nothing.
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (!client_) return;
  // A gateway that stops says so itself: the will is only for one that dies.
  if (!looping_) return;
  // Published before the disconnect and retained, so subscribers see the gateway's last state.
  if (connected_) Publish(base_ + "/status", "offline", true);
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
}

// Static trampolines for libmosquitto, run on its network thread; self is the pointer given to
// mosquitto_new.
void MqttPublisher::OnConnect(mosquitto*, void* self, int rc) {
  static_cast<MqttPublisher*>(self)->Connected(rc);
}
void MqttPublisher::OnDisconnect(mosquitto*, void* self, int rc) {
  static_cast<MqttPublisher*>(self)->Disconnected(rc);
}
void MqttPublisher::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  if (message) static_cast<MqttPublisher*>(self)->Received(*message);
}

void MqttPublisher::Connected(int rc) {
  const std::string broker = config_.host + ":" + std::to_string(config_.port);
  // A nonzero rc is the broker's refusal in its CONNACK; connected_ stays false.
  if (rc != 0) {
    log_("error",
         "MQTT broker " + broker + " refused the connection: " + mosquitto_connack_string(rc));
    return;
  }
  log_("info",
       std::string("MQTT broker ") + broker + (everConnected_ ? " connected again" : " connected"));
  everConnected_ = true;
  connected_ = true;
  const std::string sets = base_ + "/+/+/set";
  // The subscription is repeated at every connect because a clean session drops subscriptions; the
  // wildcard can match topics that are not tags, and Received ignores those.
  mosquitto_subscribe(client_, nullptr, sets.c_str(), config_.qos);
  Publish(base_ + "/status", "online", true);
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Run then publishes every known value again, not only the changed ones.
    republish_ = true;
  }
  wake_.notify_all();
}

void MqttPublisher::Disconnected(int rc) {
  // exchange lets only the first notice of a lost connection be logged; rc 0 is a requested
  // disconnect and is not logged.
  const bool was = connected_.exchange(false);
  if (was && rc != 0)
    log_("warning", "MQTT broker " + config_.host + ":" + std::to_string(config_.port) +
                        " lost; the latest values are published when it is back");
}

void MqttPublisher::Received(const mosquitto_message& m) {
  const auto it = setTopics_.find(m.topic ? m.topic : "");
  if (it == setTopics_.end()) return;
  const auto [c, t] = it->second;
  const MqttChannel& ch = channels_[c];
  const hostlib::Tag& tag = ch.poller->tags()[t].tag;
  // A retained request would be written again at every reconnect.
  if (m.retain) {
    Answer(c, t,
           ResultMessage("null", 1,
                         "a retained message is not written; publish the request without retain"));
    return;
  }
  const SetRequest request = ParseSetPayload(std::string_view(
      static_cast<const char*>(m.payload), static_cast<std::size_t>(m.payloadlen)));
  if (!request.ok) {
    // Rejected requests are answered with code 1 and a null value and never reach the line.
    Answer(c, t, ResultMessage("null", 1, request.reason));
    return;
  }
  std::uint32_t bits = 0;
  std::string why;
  if (!hostlib::parseValue(tag, request.value, bits, why)) {
    Answer(c, t, ResultMessage("null", 1, why));
    return;
  }
  const std::string value = hostlib::jsonValue(tag, bits);
  ChannelDriver* driver = ch.driver;
  // The write runs on the channel's line, not on this thread, so tag and value are captured by
  // copy; a task that never runs gets ran false and is answered with code 2.
  const bool queued = ch.line->SubmitTask([this, c, t, tag, bits, value, driver](bool ran) {
    if (!ran) {
      Answer(c, t, ResultMessage(value, 2, "the gateway stopped before the write"));
      return;
    }
    const hostlib::CallResult r = driver->WriteTag(tag, bits);
    Answer(c, t, ResultMessage(value, r.code, r.reason));
  });
  if (!queued) Answer(c, t, ResultMessage(value, 2, "the line's queue is full"));
}

void MqttPublisher::Answer(std::size_t channel, std::size_t tag, std::string message) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return;
    // Once stopping, answers are dropped because Run no longer publishes.
    results_.push_back({channel, tag, std::move(message)});
  }
  wake_.notify_all();
}

bool MqttPublisher::Publish(const std::string& topic, const std::string& payload, bool retain) {
  const int rc =
      mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                        payload.data(), config_.qos, retain);
  return rc == MOSQ_ERR_SUCCESS;
}

void MqttPublisher::Run() {
  auto nextStats = std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.statsMs);
  const auto most = std::chrono::milliseconds(config_.publishMaxMs);
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_) {
    // Wakes every kScan to poll values, or at once on a stop, a reconnect or a new answer.
    wake_.wait_for(guard, kScan, [this] { return stopping_ || republish_ || !results_.empty(); });
    if (stopping_) break;
    // Retries the connection once the pause set by Connect has passed; lock_ is released meanwhile
    // because Connect logs and calls libmosquitto.
    if (!looping_ && std::chrono::steady_clock::now() >= nextTry_) {
      guard.unlock();
      Connect();
      guard.lock();
    }
    const bool all = republish_;
    republish_ = false;
    // Answers wait for the broker too.
    std::deque<Result> results;
    // While offline, answers stay queued in results_ and go out after reconnecting.
    if (connected_) results.swap(results_);
    guard.unlock();

    if (connected_) {
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t c = 0; c < channels_.size(); ++c) {
        if (!channels_[c].poller) continue;
        const std::vector<TagValue> values = channels_[c].poller->Values();
        for (std::size_t t = 0; t < values.size() && t < published_[c].size(); ++t) {
          const TagValue& v = values[t];
          Published& p = published_[c][t];
          if (!v.known) continue;
          // A value is published when a full republish is due, it was never sent, it changed, or
          // its last publish is at least publishMaxMs old, which periodically refreshes unchanged
          // values.
          if (!all && p.sent && !ValueChanged(p.value, v) && now - p.at < most) continue;
          // On a failed publish the channel's remaining tags are skipped; their published_ entries
          // are left unchanged, so they are retried on a later pass.
          if (!Publish(TagTopic(c, t), ValueMessage(channels_[c].poller->tags()[t].tag, v), true))
            break;
          p = {v, now, true};
        }
      }
      for (const Result& r : results)
        Publish(TagTopic(r.channel, r.tag) + "/result", r.message, false);
      // Statistics go out every statsMs, only while connected, one message per channel that has a
      // driver, not retained.
      if (now >= nextStats) {
        nextStats = now + std::chrono::milliseconds(config_.statsMs);
        for (const MqttChannel& ch : channels_) {
          if (!ch.driver) continue;
          Publish(base_ + "/" + ch.name + "/stats",
                  StatsMessage(ch.driver->StationCounts(), std::chrono::system_clock::now()),
                  false);
        }
      }
    }
    guard.lock();
  }
}

}  // namespace gateway
