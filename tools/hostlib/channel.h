// One channel of the driver: its state block, its line and its calls.
//
// A channel is used from one thread at a time (the driver's rule: never two
// calls on one channel at once); a host with several channels runs each on
// a thread of its own. Every call collects the driver's messages that it
// caused (see messages.h), finds the reason of a code other than 0 among
// them, counts the retries and keeps the statistics.
//
// A port that fails under a transfer (an adapter unplugged, the far end of a
// pseudo-terminal gone) is closed at once, so that the device can come back
// under its name, and opened again before a later transfer, with a pause
// that doubles after each failed try (the backoff). The port's name is
// resolved again for each try: a link (/dev/serial/by-id/..., a udev alias,
// a simulator's --link) that now points to another device is followed.
#ifndef TAVRO_TOOLS_HOSTLIB_CHANNEL_H
#define TAVRO_TOOLS_HOSTLIB_CHANNEL_H

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/records.h"
#include "tools/hostlib/driver.h"
#include "tools/hostlib/initfile.h"
#include "tools/hostlib/messages.h"
#include "tools/hostlib/port.h"
#include "tools/hostlib/stats.h"
#include "tools/hostlib/tags.h"

namespace hostlib {

struct Backoff {
  std::chrono::milliseconds first{200};  // from the failure to the first try
  std::chrono::milliseconds max{5000};   // the longest pause between tries
};

struct ChannelConfig {
  std::string port;  // as given (see resolvePort); empty: no port, every transfer is refused
  PortParams params{9600, 8, 0, 0};
  std::uint32_t timeout = 100;  // the reply timeout in units of 10 ms
  std::uint32_t device = 0;     // selects the initialisation file
  InitSettings init;            // given: the channel gets a file of its own (initfile.h)
  WordOrder wordOrder = WordOrder::kHighFirst;
  Backoff reopen;
};

struct CallResult {
  int code = 0;      // the driver's: 0 done, 1 refused, 2 failed
  int retries = 0;   // see retriesOf
  double ms = 0;     // the time of the call(s)
  // Not sent: the port is lost and not open again yet (code 2), or, in a
  // poll, the station failed earlier in the cycle (see poller.h).
  bool skipped = false;
  std::string reason;  // code != 0: the driver's message that says why, or the library's words
  std::vector<Message> messages;  // every message the call caused, trace lines included
};

class Channel {
 public:
  // The driver must outlive the channel.
  Channel(const Driver& driver, ChannelConfig config);
  ~Channel();  // ends a started channel
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Every message of this channel's calls, with its tag, as it comes (on the
  // calling thread). Notes: what the library itself has to say about the
  // port (lost, reopened), one line each.
  void setMessageHandler(MessageHandler handler) { handler_ = std::move(handler); }
  void setNoteHandler(std::function<void(const std::string&)> handler) { note_ = std::move(handler); }

  // Parses a tag with the driver's parsers (both words of a 32-bit tag);
  // sets tag.parseCode. Needs no start of this channel, but a driver that
  // has been ended (EndKpx of any channel) parses nothing until a channel
  // starts again: the tag is then refused with that reason.
  void prepare(Tag& tag, std::vector<Message>* messages = nullptr) const;
  void prepareBlock(Tag& tag, int count, std::vector<Message>* messages = nullptr) const;

  // ColdStart: resolves the port and, when the settings ask for it, gives
  // the driver a private initialisation file. The driver answers 0 also
  // when the port does not open: portOpen() tells. Returns the driver's code,
  // or 2 with `error` when the channel could not be started at all.
  int start(std::string& error);
  // EndKpx: closes the port and releases the channel.
  int end();

  bool started() const { return started_; }
  bool portOpen() const { return started_ && portOpen_ && !lost_ && !closed_; }
  // The port as resolved at the last start or reopen.
  const ResolvedPort& port() const { return port_; }
  // Between a failure of the port and its reopening.
  bool portLost() const { return lost_; }

  // The port at the host's request, at once and without backoff.
  // closePort: CloseCom; until reopenPort or changePort the driver refuses
  // every transfer (code 1), and no reopening is tried.
  CallResult closePort();
  // ReOpenCom, or ChangeKpxParams when the port's name now resolves to
  // another device.
  CallResult reopenPort();
  // ChangeKpxParams: another port (resolved as at start), line settings and
  // reply timeout; the channel's configuration follows.
  CallResult changePort(const std::string& port, const PortParams& params, std::uint32_t timeout);

  // Transfers of a prepared tag. A value is its raw bits (tags.h).
  CallResult read(const Tag& tag, std::uint32_t& bits);
  CallResult readBlock(const Tag& tag, int count, std::vector<std::uint16_t>& values);
  CallResult write(const Tag& tag, std::uint32_t bits);
  CallResult warmStart(int station);

  const Statistics& statistics() const { return stats_; }
  Statistics& statistics() { return stats_; }
  const ChannelConfig& config() const { return config_; }

 private:
  struct FreeState {
    void operator()(void* p) const { std::free(p); }
  };

  int call(std::uint32_t function, void* param, const std::string& tag, CallResult& result);
  GateRecord gate(const TagAddress& parsed, std::uint8_t count);
  // Opens a lost port again when its time has come. False (result filled)
  // while the port is not back.
  bool portReady(CallResult& result);
  // A tag the driver accepted, on a port that is open: false with the
  // result filled (refused, or the port not back yet).
  bool mayTransfer(const Tag& tag, CallResult& result);
  // Resolves the port again and opens it (ReOpenCom or ChangeKpxParams);
  // the driver's code, or 2 with `why` when there is nothing to open.
  int openAgain(CallResult& result, std::string& why);
  void markOpen();
  void afterTransfer(const CallResult& result);
  void note(const std::string& text) const;
  CallResult transfer(const Tag& tag, std::uint32_t function, const TagAddress& parsed,
                      std::uint8_t count);

  const Driver& driver_;
  ChannelConfig config_;
  std::unique_ptr<void, FreeState> state_;
  MessageHandler handler_;
  std::function<void(const std::string&)> note_;
  ResolvedPort port_;
  bool started_ = false;
  bool portOpen_ = false;
  bool lost_ = false;
  bool closed_ = false;  // by closePort
  std::chrono::steady_clock::time_point nextTry_{};
  std::chrono::milliseconds pause_{0};
  Statistics stats_;
  // The gate's data area: a single value at +2, a block from +0 (at most
  // 255 words).
  alignas(8) std::array<std::uint8_t, 2 * 256 + 8> data_{};
};

}  // namespace hostlib

#endif
