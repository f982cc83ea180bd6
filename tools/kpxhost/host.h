// The host side of one driver channel: the state block, the requests through
// KpxMain, and the runtime's message sink.
#ifndef TAVRO_TOOLS_KPXHOST_HOST_H
#define TAVRO_TOOLS_KPXHOST_HOST_H

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/records.h"
#include "output.h"

namespace kpxhost {

// ---- Messages ---------------------------------------------------------------

// Installed with sylvexSetLogSink: every message of the driver goes to
// standard error as "[class] text".
void hostSink(int cls, const char* text);
// Hides class 8 messages (the driver's information), except those that
// explain a refused tag.
void setQuiet(bool quiet);

// ---- Tags -------------------------------------------------------------------

// A tag given on the command line, with what the driver's parser made of it.
struct Tag {
  std::string text;      // as typed; also the gate's name in messages
  bool block = false;    // parsed by BlockAddressParser
  int blockSize = 0;     // COUNT of a block
  int parseCode = -1;    // the parser's result; 0 = accepted
  TagAddress address{};  // the parser's outputs
  std::uint32_t writeValue = 0;

  ValueKind kind() const;
};

// ---- The channel ------------------------------------------------------------

class Channel {
 public:
  Channel(KpxMainFn entry, std::uint32_t stateSize);

  // GetKpxInfo needs no channel.
  static int getInfo(KpxMainFn entry, DriverInfo& info);
  // SingleAddressParser or BlockAddressParser; needs no channel. The driver's
  // refusal message is always shown.
  static void parse(KpxMainFn entry, Tag& tag);

  // ColdStart with the host's device record. Tells whether the driver
  // reported that the port would not open (it still answers 0).
  int coldStart(const Vfd& vfd, std::uint32_t deviceNumber, bool& portFailed);
  int endKpx();
  int warmStart(std::uint8_t station);

  // SingleRead: the value at data + 2.
  int readSingle(const Tag& tag, std::uint16_t& value);
  // BlockRead: count bytes or words.
  int readBlock(const Tag& tag, std::vector<std::uint16_t>& values);
  // SingleWrite of tag.writeValue.
  int writeSingle(const Tag& tag);

  bool started() const { return started_; }

 private:
  int call(std::uint32_t function, void* param);
  GateRecord gateFor(const Tag& tag, std::uint8_t count);

  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  KpxMainFn entry_;
  std::unique_ptr<void, Free> state_;
  std::uint32_t deviceNumber_ = 0;
  bool started_ = false;
  // The gate's data area: a single value at +2, a block from +0 (at most
  // 255 words).
  alignas(8) std::uint8_t data_[2 * 256 + 8] = {};
};

}  // namespace kpxhost

#endif
