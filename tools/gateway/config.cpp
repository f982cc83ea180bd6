/*
 * Parses and checks the gateway's TOML configuration in one pass that collects every error instead
 * of stopping at the first. LoadConfig refuses bytes outside ASCII, parses, then walks [gateway],
 * [mqtt] and each [[channel]] with its [[channel.tag]] tables. A Keys object per table reads
 * values through typed helpers and, when destroyed, reports each key nobody asked for. Checks
 * across channels run after all tables are read, and the errors end sorted by line.
 */
#include "config.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <toml++/toml.h>

namespace gateway {
namespace {

int lineOf(const toml::node& node) {
  return static_cast<int>(node.source().begin.line);
}

// Reads the keys of one table, each at most once, and reports the keys that
// nobody asked for.
class Keys {
 public:
  Keys(const toml::table& table, std::string where, std::vector<ConfigError>& errors)
      : table_(table), where_(std::move(where)), errors_(errors) {}

  // Runs when the reader leaves scope, so unknown keys are reported only after every expected key
  // was asked for; a key counts as known once node() saw it, present or not.
  ~Keys() {
    for (auto&& [key, node] : table_) {
      if (std::find(known_.begin(), known_.end(), key.str()) == known_.end())
        errors_.push_back({lineOf(node), where_ + ": unknown key '" + std::string(key.str()) + "'"});
    }
  }
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

  // Every helper reads through here, so a key is marked known even when its value is then missing
  // or wrong.
  const toml::node* node(std::string_view key) {
    known_.emplace_back(key);
    return table_.get(key);
  }

  // A string; required ones are errors when missing.
  std::optional<std::string> text(std::string_view key, bool required) {
    const toml::node* n = node(key);
    if (!n) {
      // A missing key has no node, so the error points at the line of the table that lacks it.
      if (required) errors_.push_back({lineOf(table_), where_ + ": '" + std::string(key) + "' is missing"});
      return std::nullopt;
    }
    if (!n->is_string()) {
      errors_.push_back({lineOf(*n), where_ + ": '" + std::string(key) + "' must be a string"});
      return std::nullopt;
    }
    return n->as_string()->get();
  }

  // An integer within [min, max].
  std::optional<std::int64_t> number(std::string_view key, std::int64_t min, std::int64_t max) {
    const toml::node* n = node(key);
    // An absent optional number records no error and leaves the caller's default in place.
    if (!n) return std::nullopt;
    if (!n->is_integer()) {
      errors_.push_back({lineOf(*n), where_ + ": '" + std::string(key) + "' must be a whole number"});
      return std::nullopt;
    }
    const std::int64_t v = n->as_integer()->get();
    // Out of range values are reported and dropped, keeping the default: baud 70000 gives "'baud'
    // is 70000, expected 50 to 65535".
    if (v < min || v > max) {
      errors_.push_back({lineOf(*n), where_ + ": '" + std::string(key) + "' is " + std::to_string(v) +
                                         ", expected " + std::to_string(min) + " to " + std::to_string(max)});
      return std::nullopt;
    }
    return v;
  }

  int line() const { return lineOf(table_); }
  void error(const toml::node* at, std::string reason) {
    errors_.push_back({at ? lineOf(*at) : lineOf(table_), where_ + ": " + std::move(reason)});
  }

 private:
  const toml::table& table_;
  std::string where_;
  std::vector<ConfigError>& errors_;
  std::vector<std::string> known_;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<std::uint16_t> parityCode(const std::string& text) {
  static const char* const kWords[] = {"none", "odd", "even", "mark", "space"};
  static const char kLetters[] = "noems";
  const std::string t = lower(text);
  for (std::uint16_t i = 0; i < 5; ++i)
    if (t == kWords[i] || (t.size() == 1 && t[0] == kLetters[i])) return i;
  return std::nullopt;
}

// "host:port", the host possibly in brackets ([::1]:502).
bool splitAddress(const std::string& text, std::string& host, std::uint16_t& port) {
  // The last colon splits host from port, so "::1:502" without brackets still gives host "::1" and
  // port 502.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  // Brackets go only as a pair around the whole host: "[::1]" becomes "::1"; "[]" becomes empty
  // and is refused next.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  const std::string digits = text.substr(colon + 1);
  // At most five digits keeps stoul within range; "0" and "65536" pass this test and are refused
  // below.
  if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const unsigned long v = std::stoul(digits);
  if (v == 0 || v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

// Names appear in topics and logs: letters, digits, '_', '-' and '.'.
bool goodName(const std::string& name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

void loadTag(const toml::table& t, const std::string& where, const TagCheck& check, ChannelConfig& channel,
             std::vector<ConfigError>& errors) {
  // Destroyed when this function returns, so the tag's unknown keys are reported under its own
  // "..., tag N" label.
  Keys keys(t, where, errors);
  TagConfig tag;
  tag.line = keys.line();
  if (auto name = keys.text("name", true)) {
    if (!goodName(*name))
      keys.error(keys.node("name"), "name '" + *name + "': use letters, digits, '_', '-' and '.'");
    tag.name = *name;
  }
  if (auto text = keys.text("tag", true)) {
    tag.tag = *text;
    // With no TagCheck the text is not checked; a refused tag is still stored in tag.tag beside
    // its error.
    if (check) {
      if (auto why = check(*text)) keys.error(keys.node("tag"), "tag '" + *text + "': " + *why);
    }
  }
  if (auto ms = keys.number("poll_ms", 10, 86'400'000)) tag.pollMs = static_cast<std::uint32_t>(*ms);
  channel.tags.push_back(std::move(tag));
}

void loadChannel(const toml::table& t, int index, const TagCheck& check, GatewayConfig& config,
                 std::vector<ConfigError>& errors) {
  ChannelConfig c;
  // Keys keeps its own copy of this label, so the channel's unknown-key errors say "channel N"
  // (from 1) while tag and duplicate messages use the name once read.
  std::string where = "channel " + std::to_string(index + 1);
  {
    Keys keys(t, where, errors);
    c.line = keys.line();
    if (auto name = keys.text("name", true)) {
      if (!goodName(*name)) keys.error(keys.node("name"), "name '" + *name + "': use letters, digits, '_', '-' and '.'");
      c.name = *name;
      where = "channel '" + c.name + "'";
    }
    if (auto port = keys.text("port", true)) c.port = *port;
    if (auto v = keys.number("baud", 50, 65535)) c.baud = static_cast<std::uint16_t>(*v);
    if (auto v = keys.number("data_bits", 5, 8)) c.dataBits = static_cast<std::uint16_t>(*v);
    // Stored in the driver's encoding: stop_bits = 1 becomes 0, stop_bits = 2 stays 2.
    if (auto v = keys.number("stop_bits", 1, 2)) c.stopBits = *v == 2 ? 2 : 0;
    if (auto p = keys.text("parity", false)) {
      if (auto code = parityCode(*p))
        c.parity = *code;
      else
        keys.error(keys.node("parity"), "parity '" + *p + "': expected none, odd, even, mark or space (or N, O, E, M, S)");
    }
    // The driver counts the reply timeout in steps of 10 ms.
    if (auto v = keys.number("timeout_ms", 10, 655'350)) {
      // timeout_ms = 1005 is refused; 1000 is stored and later becomes 100 steps.
      if (*v % 10 != 0)
        keys.error(keys.node("timeout_ms"), "'timeout_ms' is " + std::to_string(*v) + ": the driver takes steps of 10 ms");
      else
        c.timeoutMs = static_cast<std::uint32_t>(*v);
    }
    if (auto v = keys.number("device", 0, 999999)) c.device = static_cast<std::uint32_t>(*v);
    if (auto m = keys.text("modbus", true)) {
      if (!splitAddress(*m, c.modbusHost, c.modbusPort))
        keys.error(keys.node("modbus"), "modbus '" + *m + "': expected host:port, the port 1 to 65535");
    }
    if (auto v = keys.number("queue", 1, 4096)) c.queue = static_cast<std::uint32_t>(*v);
    if (auto v = keys.number("connections", 1, 1024)) c.connections = static_cast<std::uint32_t>(*v);
    if (const toml::node* tags = keys.node("tag")) {
      const toml::array* list = tags->as_array();
      // Only an array whose every element is a table passes, which lets the loop below call
      // as_table unchecked.
      if (!list || !list->is_array_of_tables()) {
        keys.error(tags, "'tag' must be [[channel.tag]] tables");
      } else {
        int i = 0;
        for (const toml::node& n : *list)
          loadTag(*n.as_table(), where + ", tag " + std::to_string(++i), check, c, errors);
      }
    }
  }
  // Duplicates are checked within this channel only; empty names, already reported missing, are
  // skipped so they don't collide.
  std::set<std::string> names;
  for (const TagConfig& tag : c.tags) {
    if (!tag.name.empty() && !names.insert(tag.name).second)
      errors.push_back({tag.line, where + ": tag name '" + tag.name + "' given twice"});
  }
  config.channels.push_back(std::move(c));
}

// A topic prefix: levels of printable ASCII without the wildcards, none
// empty.
bool goodTopic(const std::string& t) {
  // Refused: "/tavro", "tavro/", "a//b"; "tavro/plant-a" passes.
  if (t.empty() || t.size() > 200 || t.front() == '/' || t.back() == '/' || t.find("//") != std::string::npos)
    return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return c > ' ' && c < 0x7F && c != '+' && c != '#'; });
}

void loadMqtt(const toml::table& t, const std::string& gatewayName, MqttConfig& m, std::vector<ConfigError>& errors) {
  Keys keys(t, "[mqtt]", errors);
  m.enabled = true;
  m.line = keys.line();
  if (auto b = keys.text("broker", true)) {
    if (!splitAddress(*b, m.host, m.port))
      keys.error(keys.node("broker"), "broker '" + *b + "': expected host:port, the port 1 to 65535");
  }
  if (auto topic = keys.text("topic", false)) {
    if (!goodTopic(*topic))
      keys.error(keys.node("topic"), "topic '" + *topic +
                                         "': levels of printable ASCII joined by '/', none empty, no '+' or '#'");
    else
      m.topic = *topic;
  }
  // Set before client_id is read, so a refused client_id leaves "tavro-<name>"; [gateway] is read
  // earlier, giving the name.
  m.clientId = "tavro-" + gatewayName;
  if (auto id = keys.text("client_id", false)) {
    if (id->empty() || id->size() > 128)
      keys.error(keys.node("client_id"), "'client_id' must be 1 to 128 characters");
    else
      m.clientId = *id;
  }
  if (auto v = keys.number("keepalive", 5, 65535)) m.keepalive = static_cast<std::uint32_t>(*v);
  if (auto u = keys.text("username", false)) m.username = *u;
  if (auto p = keys.text("password", false)) {
    m.password = *p;
    if (m.username.empty()) keys.error(keys.node("password"), "'password' needs a 'username'");
  }
  // The TLS files are read when the gateway connects: one that cannot be
  // read is an error now, not at the first connection.
  for (const auto& [key, field] : {std::pair<const char*, std::string*>{"ca_file", &m.caFile},
                                   {"cert_file", &m.certFile},
                                   {"key_file", &m.keyFile}}) {
    if (auto f = keys.text(key, false)) {
      *field = *f;
      // Opening the file is the whole test; its contents are not checked here.
      if (!std::ifstream(*f)) keys.error(keys.node(key), std::string("'") + key + "' " + *f + ": cannot be read");
    }
  }
  // True when exactly one of the two was given; the error points at the one that is present.
  if (m.certFile.empty() != m.keyFile.empty())
    keys.error(keys.node(m.certFile.empty() ? "key_file" : "cert_file"), "'cert_file' and 'key_file' go together");
  if (!m.certFile.empty() && m.caFile.empty())
    keys.error(keys.node("cert_file"), "a client certificate needs 'ca_file' (TLS)");
  if (auto v = keys.number("qos", 0, 2)) m.qos = static_cast<int>(*v);
  if (auto v = keys.number("publish_max_ms", 100, 86'400'000)) m.publishMaxMs = static_cast<std::uint32_t>(*v);
  if (auto v = keys.number("stats_ms", 100, 86'400'000)) m.statsMs = static_cast<std::uint32_t>(*v);
}

// The line of the first byte outside ASCII, or 0, lines that are wholly a
// comment apart. Nothing in the configuration needs more than ASCII, and the
// parser's handling of other characters is unsafe where it looks for white
// space (toml++ 3.3 reaches an unreachable branch on a letter such as
// U+00E9 after a value), so the file is refused before it is parsed. A line
// that starts with '#' is a comment, or a part of a multi-line string: safe
// either way.
int strayNonAscii(std::string_view t) {
  int line = 1;
  std::size_t start = 0;
  while (start < t.size()) {
    std::size_t end = t.find('\n', start);
    if (end == std::string_view::npos) end = t.size();
    const std::string_view text = t.substr(start, end - start);
    const std::size_t first = text.find_first_not_of(" \t");
    // Only '#' after leading spaces or tabs makes a line skippable: "x = 1 # comment" with a
    // non-ASCII byte is still reported.
    const bool comment = first != std::string_view::npos && text[first] == '#';
    if (!comment)
      for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return line;
    start = end + 1;
    ++line;
  }
  return 0;
}

}  // namespace

LoadResult LoadConfig(std::string_view text, const TagCheck& check) {
  LoadResult result;
  // Checked on the raw text, so such a file yields just this one error.
  if (const int line = strayNonAscii(text)) {
    result.errors.push_back({line, "a character outside ASCII (only a line that is a comment may hold one)"});
    return result;
  }
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // A syntax error ends loading with only this error, since later checks need the parsed tree.
    result.errors.push_back({static_cast<int>(e.source().begin.line), std::string(e.description())});
    return result;
  }
  {
    Keys keys(root, "file", result.errors);
    if (const toml::node* g = keys.node("gateway")) {
      if (!g->is_table()) {
        keys.error(g, "'gateway' must be a table");
      } else {
        Keys gk(*g->as_table(), "[gateway]", result.errors);
        if (auto name = gk.text("name", true)) {
          if (!goodName(*name))
            gk.error(gk.node("name"), "name '" + *name + "': use letters, digits, '_', '-' and '.'");
          result.config.name = *name;
        }
      }
    } else {
      result.errors.push_back({0, "[gateway] is missing"});
    }
    if (const toml::node* m = keys.node("mqtt")) {
      if (!m->is_table())
        keys.error(m, "'mqtt' must be a table");
      else
        loadMqtt(*m->as_table(), result.config.name, result.config.mqtt, result.errors);
    }
    const toml::node* channels = keys.node("channel");
    // as_array gives null when 'channel' exists but is no array, which takes the second branch.
    const toml::array* list = channels ? channels->as_array() : nullptr;
    if (!channels) {
      result.errors.push_back({0, "no [[channel]]"});
    } else if (!list || !list->is_array_of_tables()) {
      keys.error(channels, "'channel' must be [[channel]] tables");
    } else {
      int i = 0;
      for (const toml::node& n : *list) loadChannel(*n.as_table(), i++, check, result.config, result.errors);
    }
  }
  std::set<std::string> names;
  std::set<std::string> listens;
  for (const ChannelConfig& c : result.config.channels) {
    if (!c.name.empty() && !names.insert(c.name).second)
      result.errors.push_back({c.line, "channel name '" + c.name + "' given twice"});
    // modbusPort stays 0 when 'modbus' was missing or malformed; such channels already carry an
    // error and are skipped here.
    if (c.modbusPort != 0 && !listens.insert(c.modbusHost + ":" + std::to_string(c.modbusPort)).second)
      result.errors.push_back({c.line, "channel '" + c.name + "': modbus address " + c.modbusHost + ":" +
                                           std::to_string(c.modbusPort) + " already taken by another channel"});
  }
  // Stable, so errors on one line keep the order they were found in.
  std::stable_sort(result.errors.begin(), result.errors.end(),
                   [](const ConfigError& a, const ConfigError& b) { return a.line < b.line; });
  return result;
}

LoadResult LoadConfigFile(const std::string& path, const TagCheck& check) {
  // Binary mode hands the bytes unchanged to LoadConfig, whose line count splits on '\n' only.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    LoadResult r;
    r.errors.push_back({0, "cannot read " + path});
    return r;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return LoadConfig(text.str(), check);
}

}  // namespace gateway
