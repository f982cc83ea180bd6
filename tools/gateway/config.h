// tavro-gateway's configuration: a TOML file, checked completely before the
// gateway starts. Every mistake is reported with its line and reason;
// nothing unknown or doubtful is ignored.
//
//   [gateway]
//   name = "plant-a"
//   [[channel]]
//   name = "line1"
//   port = "ttyUSB0"          # a driver port name, a device path or a link
//   baud = 9600               # data_bits, parity, stop_bits, timeout_ms, device
//   modbus = "127.0.0.1:1502" # Modbus TCP listen address for this line's stations
//   queue = 64                # requests waiting for the line, beyond: busy
//   connections = 32          # Modbus clients at once
//   [[channel.tag]]
//   name = "tank_level"
//   tag = "01W0100:f32"       # kpxhost's tag syntax, types included
//   poll_ms = 1000
//   [mqtt]                    # optional: the tags and the counts on an MQTT broker
//   broker = "127.0.0.1:1883"
//   topic = "tavro"           # client_id, keepalive, username, password,
//   qos = 1                   # ca_file, cert_file, key_file, publish_max_ms, stats_ms
#ifndef TAVRO_TOOLS_GATEWAY_CONFIG_H
#define TAVRO_TOOLS_GATEWAY_CONFIG_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

struct TagConfig {
  std::string name;
  std::string tag;
  std::uint32_t pollMs = 1000;
  int line = 0;  // where it was given, for messages
};

struct ChannelConfig {
  std::string name;
  std::string port;
  std::uint16_t baud = 9600;
  std::uint16_t dataBits = 8;
  std::uint16_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  std::uint16_t stopBits = 0;  // 0 one, 2 two
  std::uint32_t timeoutMs = 1000;  // the reply timeout, in steps of 10 ms
  std::uint32_t device = 0;        // selects the driver's initialisation file
  std::string modbusHost;
  std::uint16_t modbusPort = 0;
  std::uint32_t queue = 64;
  std::uint32_t connections = 32;
  std::vector<TagConfig> tags;
  int line = 0;
};

struct MqttConfig {
  bool enabled = false;  // an [mqtt] table was given
  std::string host;
  std::uint16_t port = 0;
  std::string topic = "tavro";  // the prefix of every topic
  std::string clientId;         // "tavro-<gateway name>" when not given
  std::uint32_t keepalive = 60;  // seconds
  std::string username;
  std::string password;
  std::string caFile;  // given: TLS
  std::string certFile;
  std::string keyFile;
  int qos = 1;
  std::uint32_t publishMaxMs = 60'000;  // a value unchanged is published again this often
  std::uint32_t statsMs = 60'000;       // the counts are published this often
  int line = 0;
};

struct GatewayConfig {
  std::string name;
  std::vector<ChannelConfig> channels;
  MqttConfig mqtt;
};

struct ConfigError {
  int line = 0;  // 0: the file as a whole
  std::string reason;
};

struct LoadResult {
  GatewayConfig config;
  std::vector<ConfigError> errors;  // empty: the configuration can run
};

// Checks a tag's text (the driver's parser, and the type suffix): nothing
// when it is good, else why not.
using TagCheck = std::function<std::optional<std::string>(const std::string& tag)>;

LoadResult LoadConfig(std::string_view text, const TagCheck& check);
LoadResult LoadConfigFile(const std::string& path, const TagCheck& check);

}  // namespace gateway

#endif
