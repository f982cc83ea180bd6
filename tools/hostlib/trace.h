// Frames from the driver's trace (TRACE = ON): the driver logs the bytes of
// every frame it sends and of every piece of input it receives or
// discards, as they were on the line, at most 32 bytes a message. A reply
// comes in pieces (its header, then its data part). The decoder puts the
// pieces together into frames and says what each one means, as plcsim's
// trace does from the station's side.
#ifndef TAVRO_TOOLS_HOSTLIB_TRACE_H
#define TAVRO_TOOLS_HOSTLIB_TRACE_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/hostlib/messages.h"

namespace hostlib {

enum class TraceDirection { kSent, kReceived, kDiscarded };

// "TX" (sent by the host), "RX" (received), "RX-discarded".
const char* directionWord(TraceDirection direction);

struct TraceFrame {
  std::chrono::system_clock::time_point time;  // of its first piece
  TraceDirection direction = TraceDirection::kSent;
  std::vector<std::uint8_t> bytes;  // as on the line (stuffed)
  std::string meaning;              // "st 1 idx 41 read addr 0x000A (10) count 1 cs 8F ok"
  std::string tag;
};

// "02 07 11": two hex digits a byte, one space between.
std::string hexBytes(const std::vector<std::uint8_t>& bytes);

class TraceDecoder {
 public:
  // Takes one message: false when it is not a trace line. The frames that
  // it completes are appended to out.
  bool take(const Message& message, std::vector<TraceFrame>& out);
  // Input that did not make a whole frame (a reply cut short, a call that
  // ended): appended to out as it is.
  void flush(std::vector<TraceFrame>& out);

 private:
  struct Pending {
    std::vector<std::uint8_t> bytes;
    std::chrono::system_clock::time_point time;
    std::string tag;
  };
  void cutReceived(std::vector<TraceFrame>& out, bool all);
  std::string describeRequest(const std::vector<std::uint8_t>& plain);
  std::string describeReply(const std::vector<std::uint8_t>& plain) const;

  Pending sent_;
  Pending received_;
  // The last request sent: the reply's meaning depends on it.
  int station_ = 0;
  int command_ = -1;
  int index_ = -1;
};

}  // namespace hostlib

#endif
