/*
 * Turns the driver's trace messages back into frames. take reads the hex bytes after the prefix
 * and adds sent pieces to sent_ until unstuffFrame can measure a whole request. Received pieces go
 * to received_, which cutReceived splits into acks, reply frames and junk. describeRequest records
 * the station, command and index of the last request, and describeReply reads each reply against
 * them, so a request must be decoded before its reply. A new request, or flush, ends whatever
 * input is pending.
 */
#include "tools/hostlib/trace.h"

#include <cstdio>
#include <cstdlib>

namespace hostlib {
namespace {

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kCmdWrite = 0x00;
constexpr std::uint8_t kCmdRead = 0x01;
constexpr std::uint8_t kCmdReset = 0x1B;
constexpr std::uint8_t kMarker = 0x80;
constexpr std::uint8_t kResetDone = 0xC0;

std::string hex2(unsigned v) {
  char b[4];
  std::snprintf(b, sizeof b, "%02X", v & 0xFFu);
  return b;
}

// Ones' complement sum with a left rotation per byte; 0x02 becomes 0xFD.
std::uint8_t checksum(const std::vector<std::uint8_t>& plain, std::size_t n) {
  // E.g. bytes 01 02: 0 rotates to 0, plus 01 gives 01; 01 rotates to 02, plus 02 gives 04. A
  // carry past 0xFF is folded back by subtracting 0xFF.
  unsigned acc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc = ((acc << 1) | (acc >> 7)) & 0xFFu;
    acc += plain[i];
    if (acc > 0xFF) acc -= 0xFF;
  }
  return acc == kStx ? 0xFD : static_cast<std::uint8_t>(acc);
}

// A frame from its raw bytes: the header (5 bytes) plain, the rest with
// every 0x02 0x00 as one 0x02, up to the length the second byte announces.
// Returns the raw bytes it took, 0 while the frame is not complete.
std::size_t unstuffFrame(const std::vector<std::uint8_t>& raw, std::vector<std::uint8_t>& plain) {
  // E.g. raw 02 07 10 41 01 02 00 05 with length 7: the header is copied, 02 00 becomes 02, and 8
  // raw bytes give 7 plain ones. An 0x02 that is the last plain byte needs no 0x00. An 0x02
  // followed by anything else is kept as it is.
  plain.clear();
  if (raw.size() < 2) return 0;
  const std::size_t length = raw[1];
  std::size_t i = 0;
  while (i < raw.size() && plain.size() < length) {
    plain.push_back(raw[i]);
    if (i >= 5 && raw[i] == kStx && plain.size() < length) {
      if (i + 1 >= raw.size()) return 0;  // its 0x00 is still to come
      if (raw[i + 1] == 0x00) ++i;
    }
    ++i;
  }
  return plain.size() == length ? i : 0;
}

std::string checksumText(const std::vector<std::uint8_t>& plain) {
  // The last byte is the checksum of all those before it; a frame under two bytes gets no text.
  if (plain.size() < 2) return {};
  const std::uint8_t want = checksum(plain, plain.size() - 1);
  const std::uint8_t got = plain.back();
  return " cs " + hex2(got) + (got == want ? " ok" : " BAD (want " + hex2(want) + ")");
}

std::string dataText(const std::vector<std::uint8_t>& plain, std::size_t from, std::size_t to) {
  std::string s;
  for (std::size_t i = from; i < to && i < plain.size(); ++i) s += " " + hex2(plain[i]);
  return s;
}

// The bytes of a trace message: "TAVRO> Trace received 02 08 10".
std::vector<std::uint8_t> bytesOf(const std::string& hex) {
  // Reads hex numbers with strtoul and stops at the first text that is not one; each number keeps
  // its low 8 bits.
  std::vector<std::uint8_t> out;
  const char* p = hex.c_str();
  while (*p) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(p, &end, 16);
    if (end == p) break;
    out.push_back(static_cast<std::uint8_t>(v & 0xFFu));
    p = end;
  }
  return out;
}

}  // namespace

const char* directionWord(TraceDirection direction) {
  switch (direction) {
    case TraceDirection::kSent:
      return "TX";
    case TraceDirection::kReceived:
      return "RX";
    case TraceDirection::kDiscarded:
      break;
  }
  return "RX-discarded";
}

std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  for (std::uint8_t b : bytes) {
    if (!s.empty()) s += ' ';
    s += hex2(b);
  }
  return s;
}

std::string TraceDecoder::describeRequest(const std::vector<std::uint8_t>& p) {
  if (p.size() < 5) return "short frame";
  // Records station (third byte less 0x10, or -1 below 0x10), command and index for describeReply.
  // For read and write, the address is bytes 6 and 7 high first and the count is byte 5. Write
  // data runs from byte 8 to the checksum.
  station_ = p[2] >= 0x10 ? p[2] - 0x10 : -1;
  command_ = p[4];
  index_ = p[3];
  std::string s = "st " + (station_ >= 0 ? std::to_string(station_) : "byte " + hex2(p[2]));
  if (p[4] == kCmdReset) {
    s += " reset";
  } else if ((p[4] == kCmdRead || p[4] == kCmdWrite) && p.size() >= 9) {
    const unsigned address = p[6] * 256u + p[7];
    char b[64];
    std::snprintf(b, sizeof b, " idx %s %s addr 0x%04X (%u) count %u", hex2(p[3]).c_str(),
                  p[4] == kCmdRead ? "read" : "write", address, address, static_cast<unsigned>(p[5]));
    s += b;
    if (p[4] == kCmdWrite && p.size() > 9) s += " data" + dataText(p, 8, p.size() - 1);
  } else {
    s += " idx " + hex2(p[3]) + " cmd " + hex2(p[4]);
  }
  return s + checksumText(p);
}

std::string TraceDecoder::describeReply(const std::vector<std::uint8_t>& p) const {
  if (p.size() < 5) return "short frame";
  std::string s = station_ >= 0 ? "st " + std::to_string(station_) : "st ?";
  // The code byte is read against the recorded request. 0xC0 and above is a station error except
  // after a reset. Read data runs from byte 5 to the checksum, so its count is the size less 6.
  const std::uint8_t code = p[3];
  if (command_ == kCmdReset) {
    s += " reset-reply " + hex2(code) + (code == kResetDone ? "" : " (not done)");
  } else if (code >= 0xC0) {
    s += " plc-error " + hex2(code);
  } else if (command_ == kCmdRead) {
    s += " read-reply idx " + hex2(code) + " count " + std::to_string(p.size() > 6 ? p.size() - 6 : 0);
    if (p.size() > 6) s += " data" + dataText(p, 5, p.size() - 1);
  } else if (command_ == kCmdWrite) {
    s += " write-reply idx " + hex2(code);
  } else {
    s += " reply " + hex2(code);
  }
  if (command_ != kCmdReset && code < 0xC0 && index_ >= 0 && code != index_)
    s += " (request idx " + hex2(static_cast<unsigned>(index_)) + ")";
  if (p[4] != kMarker) s += " marker " + hex2(p[4]) + " (not 80)";
  return s + checksumText(p);
}

void TraceDecoder::cutReceived(std::vector<TraceFrame>& out, bool all) {
  // Each piece cut off carries the time and tag of the first pending received piece. With all
  // false, a frame not yet complete waits for the next piece; with all true, it is given out as
  // incomplete.
  std::vector<std::uint8_t>& raw = received_.bytes;
  while (!raw.empty()) {
    TraceFrame f;
    f.time = received_.time;
    f.tag = received_.tag;
    f.direction = TraceDirection::kReceived;
    std::size_t take = 0;
    if (raw[0] == kAck) {
      take = 1;
      f.meaning = "st " + (station_ >= 0 ? std::to_string(station_) : "?") + " ack";
    } else if (raw[0] == kStx) {
      std::vector<std::uint8_t> plain;
      take = unstuffFrame(raw, plain);
      if (take == 0) {
        if (!all) return;  // the rest is still to come
        take = raw.size();
        f.meaning = "incomplete frame (" + std::to_string(raw.size()) + " bytes" +
                    (raw.size() >= 2 ? " of " + std::to_string(raw[1]) : std::string()) + ")";
      } else {
        f.meaning = describeReply(plain);
      }
    } else {
      // Bytes outside any frame, up to the next that may begin one.
      while (take < raw.size() && raw[take] != kStx && raw[take] != kAck) ++take;
      f.meaning = "junk " + std::to_string(take) + " bytes";
    }
    f.bytes.assign(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(take));
    raw.erase(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(take));
    out.push_back(std::move(f));
  }
}

bool TraceDecoder::take(const Message& m, std::vector<TraceFrame>& out) {
  if (!isTraceMessage(m.text)) return false;
  // The word after the prefix chooses the path: "sent", "received", or anything else, which is
  // shown as discarded.
  const std::string rest = m.text.substr(13);  // after "TAVRO> Trace "
  const std::size_t space = rest.find(' ');
  const std::string what = rest.substr(0, space);
  const std::vector<std::uint8_t> bytes =
      bytesOf(space == std::string::npos ? std::string() : rest.substr(space + 1));
  if (what == "sent") {
    // A new request: whatever came in before it is complete as it is.
    if (sent_.bytes.empty()) {
      // flush also gives out all pending received input, incomplete frames included.
      flush(out);
      sent_.time = m.time;
      sent_.tag = m.tag;
    }
    sent_.bytes.insert(sent_.bytes.end(), bytes.begin(), bytes.end());
    std::vector<std::uint8_t> plain;
    const std::size_t took = unstuffFrame(sent_.bytes, plain);
    // A frame longer than a message comes in several; a frame the
    // decoder cannot measure is taken as it is.
    if (took != 0 || sent_.bytes.size() < 2 || sent_.bytes[0] != kStx) {
      TraceFrame f;
      f.time = sent_.time;
      f.tag = sent_.tag;
      f.direction = TraceDirection::kSent;
      f.bytes = sent_.bytes;
      f.meaning = took != 0 ? describeRequest(plain) : "frame";
      out.push_back(std::move(f));
      sent_.bytes.clear();
    }
  } else if (what == "received") {
    if (received_.bytes.empty()) {
      received_.time = m.time;
      received_.tag = m.tag;
    }
    received_.bytes.insert(received_.bytes.end(), bytes.begin(), bytes.end());
    cutReceived(out, false);
  } else {
    TraceFrame f;
    f.time = m.time;
    f.tag = m.tag;
    f.direction = TraceDirection::kDiscarded;
    f.bytes = bytes;
    f.meaning = "discarded " + std::to_string(bytes.size()) + " bytes";
    out.push_back(std::move(f));
  }
  return true;
}

void TraceDecoder::flush(std::vector<TraceFrame>& out) {
  // The sent bytes go out first, then every received byte, so both buffers end empty.
  if (!sent_.bytes.empty()) {
    TraceFrame f;
    f.time = sent_.time;
    f.tag = sent_.tag;
    f.direction = TraceDirection::kSent;
    f.bytes = sent_.bytes;
    f.meaning = "incomplete frame";
    out.push_back(std::move(f));
    sent_.bytes.clear();
  }
  cutReceived(out, true);
}

}  // namespace hostlib
