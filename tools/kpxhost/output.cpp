#include "output.h"

#include <cstdio>

#include "cp437.h"

namespace kpxhost {
namespace {

std::string format(const char* fmt, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, fmt, v);
  return buffer;
}

std::string ms(double v) {
  return format("%.3f", v);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none.
std::size_t utf8Sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t cp;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07u;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // Overlong forms, surrogates and code points beyond Unicode.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) ||
      cp > 0x10FFFF)
    return 0;
  return len;
}

const char* parityName(unsigned code) {
  static const char* const names[] = {"none", "odd", "even", "mark", "space"};
  return code < 5 ? names[code] : "unknown";
}

const char* stopBitsName(unsigned code) {
  static const char* const names[] = {"1", "1.5", "2"};
  return code < 3 ? names[code] : "unknown";
}

}  // namespace

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    char escape[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\t') {
      out += "\\t";
      ++i;
    } else if (c == '\r') {
      out += "\\r";
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\u%04X", c);
      out += escape;
      ++i;
    } else if (const std::size_t n = utf8Sequence(text, i); n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      std::snprintf(escape, sizeof escape, "\\u%04X", c);
      out += escape;
      ++i;
    }
  }
  out += '"';
  return out;
}

const char* reasonOf(int code) {
  return code == 1 ? "refused" : "failed";
}

void PollStats::add(int code, double t) {
  if (transactions == 0 || t < minMs) minMs = t;
  if (transactions == 0 || t > maxMs) maxMs = t;
  ++transactions;
  totalMs += t;
  if (code == 0)
    ++ok;
  else if (code == 1)
    ++refused;
  else
    ++failed;
}

void Printer::emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // Lines go out as they happen, also into a pipe.
  std::fflush(stdout);
}

std::string Printer::value(ValueKind kind, std::uint32_t v) const {
  char buffer[16];
  if (!hex_ || kind == ValueKind::Bit) {
    std::snprintf(buffer, sizeof buffer, "%u", v);
  } else if (kind == ValueKind::Byte) {
    std::snprintf(buffer, sizeof buffer, "0x%02X", v);
  } else if (kind == ValueKind::Word) {
    std::snprintf(buffer, sizeof buffer, "0x%04X", v);
  } else {
    std::snprintf(buffer, sizeof buffer, "0x%X", v);
  }
  return buffer;
}

void Printer::readResult(const std::string& tag, ValueKind kind, std::uint16_t v, int code) const {
  if (json_) {
    std::string line = "{\"tag\":" + jsonString(tag);
    if (code == 0) line += ",\"value\":" + std::to_string(v);
    line += ",\"code\":" + std::to_string(code) + "}";
    emit(line);
  } else if (code == 0) {
    emit(tag + " " + value(kind, v));
  } else {
    emit(tag + " error " + std::to_string(code) + " (" + reasonOf(code) + ")");
  }
}

void Printer::blockResult(const std::string& tag, ValueKind kind,
                          const std::vector<std::uint16_t>& values, int code) const {
  if (json_) {
    std::string line =
        "{\"tag\":" + jsonString(tag) + ",\"count\":" + std::to_string(values.size());
    if (code == 0) {
      line += ",\"values\":[";
      for (std::size_t i = 0; i < values.size(); ++i)
        line += (i ? "," : "") + std::to_string(values[i]);
      line += "]";
    }
    line += ",\"code\":" + std::to_string(code) + "}";
    emit(line);
  } else if (code == 0) {
    std::string line = tag;
    for (const std::uint16_t v : values) line += " " + value(kind, v);
    emit(line);
  } else {
    emit(tag + " error " + std::to_string(code) + " (" + reasonOf(code) + ")");
  }
}

void Printer::writeResult(const std::string& tag, ValueKind kind, std::uint32_t v, int code) const {
  if (json_) {
    emit("{\"tag\":" + jsonString(tag) + ",\"written\":" + std::to_string(v) +
         ",\"code\":" + std::to_string(code) + "}");
  } else if (code == 0) {
    emit(tag + "=" + value(kind, v) + " ok");
  } else {
    emit(tag + "=" + value(kind, v) + " error " + std::to_string(code) + " (" + reasonOf(code) +
         ")");
  }
}

void Printer::warmStartResult(unsigned station, int code) const {
  if (json_) {
    emit("{\"warmstart\":" + std::to_string(station) + ",\"code\":" + std::to_string(code) + "}");
  } else if (code == 0) {
    emit("warmstart " + std::to_string(station) + " ok");
  } else {
    emit("warmstart " + std::to_string(station) + " error " + std::to_string(code) + " (" +
         reasonOf(code) + ")");
  }
}

void Printer::pollResult(std::uint64_t cycle, const std::string& time, const std::string& tag,
                         ValueKind kind, std::uint16_t v, int code, double t) const {
  if (json_) {
    std::string line = "{\"cycle\":" + std::to_string(cycle) + ",\"time\":" + jsonString(time) +
                       ",\"tag\":" + jsonString(tag);
    if (code == 0) line += ",\"value\":" + std::to_string(v);
    line += ",\"code\":" + std::to_string(code) + ",\"ms\":" + ms(t) + "}";
    emit(line);
  } else {
    const std::string head = "#" + std::to_string(cycle) + " " + time + " " + tag + " ";
    if (code == 0)
      emit(head + value(kind, v));
    else
      emit(head + "error " + std::to_string(code) + " (" + reasonOf(code) + ")");
  }
}

void Printer::pollSummary(const PollStats& s) const {
  const double mean = s.transactions ? s.totalMs / static_cast<double>(s.transactions) : 0.0;
  if (json_) {
    emit("{\"summary\":{\"cycles\":" + std::to_string(s.cycles) +
         ",\"transactions\":" + std::to_string(s.transactions) + ",\"ok\":" + std::to_string(s.ok) +
         ",\"refused\":" + std::to_string(s.refused) + ",\"failed\":" + std::to_string(s.failed) +
         ",\"minMs\":" + ms(s.minMs) + ",\"meanMs\":" + ms(mean) + ",\"maxMs\":" + ms(s.maxMs) +
         "}}");
  } else {
    emit("summary: cycles " + std::to_string(s.cycles) + ", transactions " +
         std::to_string(s.transactions) + ", ok " + std::to_string(s.ok) + ", refused " +
         std::to_string(s.refused) + ", failed " + std::to_string(s.failed) + ", time min " +
         ms(s.minMs) + " ms, mean " + ms(mean) + " ms, max " + ms(s.maxMs) + " ms");
  }
}

void Printer::info(const DriverInfo& d, const std::string& driverPath) const {
  const std::string name = d.displayName ? d.displayName : "";
  std::string banner;
  if (d.banner) {
    // The banner is a short constant; a missing terminator must not run away.
    std::size_t n = 0;
    while (n < 4096 && d.banner[n] != '\0') ++n;
    std::string_view raw(d.banner, n);
    // The leading backspace only positions a console cursor.
    while (!raw.empty() && raw.front() == '\b') raw.remove_prefix(1);
    banner = cp437ToUtf8(raw);
  }
  const PortParams& p = d.defaultParams;
  if (json_) {
    emit("{\"displayName\":" + jsonString(name) + ",\"banner\":" + jsonString(banner) +
         ",\"stateSize\":" + std::to_string(d.stateSize) + ",\"defaultParams\":{\"baudRate\":" +
         std::to_string(p.baudRate) + ",\"dataBits\":" + std::to_string(p.dataBits) +
         ",\"stopBits\":" + std::to_string(p.stopBits) + ",\"parity\":" + std::to_string(p.parity) +
         "},\"constants\":[" + std::to_string(d.constant0) + "," + std::to_string(d.constant16) +
         "," + std::to_string(d.constant28) + "],\"driver\":" + jsonString(driverPath) + "}");
    return;
  }
  emit("name: " + name);
  emit("banner:" + (banner.empty() || banner.front() == '\n' ? banner : "\n" + banner));
  emit("state size: " + std::to_string(d.stateSize) + " bytes");
  emit("default line: " + std::to_string(p.baudRate) + " baud, " + std::to_string(p.dataBits) +
       " data bits, parity " + parityName(p.parity) + ", " + stopBitsName(p.stopBits) +
       " stop bit" + (p.stopBits == 0 ? "" : "s") + " (codes: stop bits " +
       std::to_string(p.stopBits) + ", parity " + std::to_string(p.parity) + ")");
  emit("constants: " + std::to_string(d.constant0) + " " + std::to_string(d.constant16) + " " +
       std::to_string(d.constant28));
  emit("driver: " + driverPath);
}

}  // namespace kpxhost
