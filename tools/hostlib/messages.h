// The driver's messages on the host side: every message the driver hands to
// SYLVEX's err() comes through one process-wide sink, gets its time and is
// given to whoever made the call that logged it (a channel, a parser call),
// with the tag that call was for.
//
// The driver reports through a single global function and knows nothing of
// the host's threads: a host that runs one channel per thread tells the
// messages of its channels apart by the thread that is inside KpxMain. Every
// call through this library opens a MessageScope on its own thread for as
// long as the call runs; the sink delivers each message to the innermost
// scope of the thread that logged it, or to the fallback handler when there
// is none.
#ifndef TAVRO_TOOLS_HOSTLIB_MESSAGES_H
#define TAVRO_TOOLS_HOSTLIB_MESSAGES_H

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hostlib {

// The driver's message classes (SYLVEX's err(class, ...)).
inline constexpr int kClassInfo = 8;
inline constexpr int kClassAlarm = 32;

// "info" for class 8, "alarm" for class 32, "class N" for any other.
std::string classWord(int cls);

struct Message {
  std::chrono::system_clock::time_point time;
  int cls = kClassInfo;
  std::string text;  // as the driver formatted it, e.g. "TAVRO> Receive() Nothing replied"
  std::string tag;   // the tag of the call that logged it; empty outside a transfer
};

using MessageHandler = std::function<void(const Message&)>;

// The sink to install with sylvexSetLogSink (Driver::load does so).
void routeMessage(int cls, const char* text);

// Receives the messages that no scope of their thread takes. Set it before
// any channel runs; it is not guarded against a change while messages flow.
void setFallbackHandler(MessageHandler handler);

// While it lives, the messages logged on this thread are appended to
// `collected` (if not null) and handed to `handler` (if set), as they come,
// with `tag`. Scopes nest: the innermost one takes the messages.
class MessageScope {
 public:
  MessageScope(std::vector<Message>* collected, const MessageHandler* handler, std::string tag);
  ~MessageScope();
  MessageScope(const MessageScope&) = delete;
  MessageScope& operator=(const MessageScope&) = delete;

  void deliver(Message& message);

 private:
  std::vector<Message>* collected_;
  const MessageHandler* handler_;
  std::string tag_;
  MessageScope* outer_;
};

// ---- Reading the messages of one call -----------------------------------------------

// Whether a message is one of the driver's frame trace lines (TRACE = ON).
bool isTraceMessage(std::string_view text);

// The message among a call's messages that best says why it did not succeed:
// the first one that names a cause, passing over trace lines, retry notes,
// the summaries that only repeat the code ("ret val is n"), the wrappers that
// only say which step failed, late answers that were dropped and the RTS
// notes of a port without RTS. The last message when none names a cause;
// empty when there are no messages.
std::string reasonOf(const std::vector<Message>& messages);

// The retries of one read or write, from its messages: a write notes each
// retry ("DoWrite() Retry n"); a read notes each failed attempt ("DoRead()
// ..."), and every failed attempt but a last one was retried. A PLC error
// reply is final and notes no failed attempt. A bit write counts the retries
// of the read it makes first.
int retriesOf(const std::vector<Message>& messages, int code, bool write);

// Whether the port failed under a call: the request could not be written
// ("Send() Unable to send message."), as on an adapter that was unplugged or
// a pseudo-terminal whose far end went away.
bool portFailed(const std::vector<Message>& messages);

// A short explanation for a reader of a message of the driver: what it
// means and what to check. Empty for messages that need none.
std::string explain(std::string_view text);

}  // namespace hostlib

#endif
