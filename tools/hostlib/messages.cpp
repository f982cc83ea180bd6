/*
 * Collects the driver's messages on the host side and reads them back. routeMessage stamps each
 * message with the time and hands it to the innermost MessageScope of the calling thread, which
 * adds its tag, passes it to its handler and appends it to its vector. With no scope open, the
 * process-wide fallback handler takes it; by default that handler prints the class and text to
 * stderr. Scopes form a per-thread stack linked through outer_, so they must end on the thread
 * that made them, in the reverse order they began. reasonOf, retriesOf, portFailed and explain
 * then read one call's collected messages by matching fixed substrings of the driver's texts.
 */
#include "tools/hostlib/messages.h"

#include <cstdio>
#include <cstring>

namespace hostlib {
namespace {

// The top of this thread's scope stack. Each thread starts with none, so a thread that opened no
// scope sends its messages to the fallback.
thread_local MessageScope* innermost = nullptr;

// A function-local static exists before the first message is routed, whatever the order of static
// initialisation. It is returned by reference so setFallbackHandler can replace it in place.
MessageHandler& fallback() {
  static MessageHandler handler = [](const Message& m) {
    std::fprintf(stderr, "[%d] %s\n", m.cls, m.text.c_str());
  };
  return handler;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Messages that never name the cause of a failure themselves.
bool onlyAccompanies(std::string_view text) {
  // These are substrings, not prefixes: a message counts as a note when any of them appears
  // anywhere in its text.
  static constexpr std::string_view kNotes[] = {
      "ret val is",                         // the summary of the call
      "DoWrite() Retry",                    // the retry itself
      "Read reply header error",            // which step failed, not why
      "Read reply data error",
      "Check reply header error",
      "Check reply data error",
      "DoWrite() Read reply error",
      "DoWrite() Check header error",
      "DoWrite() Check error",
      "Initialisation failed",
      "WORD read for bit write",
      "Late reply (",                       // dropped; the attempt read on
      "Index differend",                    // followed; what came with it tells
      "EscapeCommFunction() failed",        // a port without RTS: noted, harmless
  };
  // Trace lines count as notes too, so a trace line is never chosen as the cause.
  if (isTraceMessage(text)) return true;
  for (std::string_view note : kNotes)
    if (contains(text, note)) return true;
  return false;
}

}  // namespace

std::string classWord(int cls) {
  if (cls == kClassInfo) return "info";
  if (cls == kClassAlarm) return "alarm";
  return "class " + std::to_string(cls);
}

void routeMessage(int cls, const char* text) {
  Message m;
  m.time = std::chrono::system_clock::now();
  m.cls = cls;
  // A null text becomes an empty message rather than being dropped, so the scope still records
  // that something was logged.
  m.text = text != nullptr ? text : "";
  if (innermost != nullptr) {
    innermost->deliver(m);
  } else if (fallback()) {
    fallback()(m);
  }
}

void setFallbackHandler(MessageHandler handler) {
  fallback() = std::move(handler);
}

// Pushes itself: it remembers the thread's current scope as outer_ and becomes the innermost one,
// so calls made inside it deliver their messages here until it ends.
MessageScope::MessageScope(std::vector<Message>* collected, const MessageHandler* handler,
                           std::string tag)
    : collected_(collected), handler_(handler), tag_(std::move(tag)), outer_(innermost) {
  innermost = this;
}

// Pops by restoring the scope that was innermost at construction. This is only right when scopes
// end in reverse order, which block-scoped objects on one thread guarantee.
MessageScope::~MessageScope() {
  innermost = outer_;
}

// The tag is set before the handler sees the message. The message is moved into collected_ only
// after the handler has run, so the handler still gets the full text.
void MessageScope::deliver(Message& message) {
  message.tag = tag_;
  if (handler_ != nullptr && *handler_) (*handler_)(message);
  if (collected_ != nullptr) collected_->push_back(std::move(message));
}

bool isTraceMessage(std::string_view text) {
  // rfind from position 0 is a prefix test: the trace marker must begin the text.
  return text.rfind("TAVRO> Trace ", 0) == 0;
}

// Two passes. The first returns the earliest message that is not a note. If every message is a
// note, the second returns the latest message that is not a trace line. For example, ["DoWrite()
// Retry 1", "Nothing replied"] gives "Nothing replied", and ["ret val is 2"] alone gives "ret val
// is 2".
std::string reasonOf(const std::vector<Message>& messages) {
  for (const Message& m : messages)
    if (!onlyAccompanies(m.text)) return m.text;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (!isTraceMessage(it->text)) return it->text;
  return {};
}

int retriesOf(const std::vector<Message>& messages, int code, bool write) {
  int writeRetries = 0;
  int failedReads = 0;
  bool plcError = false;
  bool readForBitFailed = false;
  for (const Message& m : messages) {
    const std::string_view t = m.text;
    if (contains(t, "TAVRO> DoWrite() Retry ")) ++writeRetries;
    // DoRead() lines count as failed attempts, except those about initialisation, buffers, an
    // illegal station or a block too large for the receive buffer.
    if (t.rfind("TAVRO> DoRead() ", 0) == 0 && !contains(t, "Initialisation failed") &&
        !contains(t, "No buffers") && !contains(t, "Illegal station") &&
        !contains(t, "does not fit the receive buffer"))
      ++failedReads;
    if (contains(t, "CheckReply() PLC send error")) plcError = true;
    if (contains(t, "WORD read for bit write")) readForBitFailed = true;
  }
  // The read's last failed attempt was not retried when the read failed: the
  // call itself (a read), or the read that a bit write made first.
  const bool readFailed = write ? readForBitFailed : code != 0;
  int readRetries = failedReads;
  // For example, a read with three failed-attempt lines that ends with code 2 and no PLC error
  // gives 3 - 1 = 2 retries. The same three lines with code 0 mean a later attempt succeeded, so
  // all 3 count. For a write, the one is taken off only when the note of the failed preliminary
  // read is present.
  if (readFailed && !plcError && readRetries > 0) --readRetries;
  return readRetries + writeRetries;
}

bool portFailed(const std::vector<Message>& messages) {
  // Any single message with this text is enough.
  for (const Message& m : messages)
    if (contains(m.text, "Send() Unable to send message.")) return true;
  return false;
}

std::string explain(std::string_view text) {
  struct Entry {
    std::string_view part;
    std::string_view meaning;
  };
  static constexpr Entry kTable[] = {
      {"Nothing replied",
       "no answer within the reply timeout: check the wiring, the station number, the line "
       "settings and the station's power"},
      {"Different reply length",
       "the reply came short within the reply timeout: timeout too short, noise, or a second "
       "master on the line"},
      {"Reply incomplete after",
       "a reply stalled in the middle: a station or line that stops while answering"},
      {"CheckReply() Wrong length", "a reply with an impossible length byte: noise"},
      {"CheckReply() Index differend",
       "the station answered with another request index; the driver follows it"},
      {"PLC send error 193",
       "the station's link was not initialised (0xC1); the driver resets it before the next "
       "request"},
      {"PLC send error",
       "the station reported an error and did not execute the request (e.g. an address beyond "
       "its memory)"},
      {"STX warning no 00", "broken byte stuffing in a reply: noise"},
      {"Late reply (",
       "an answer came after its request gave up: the reply timeout is short for this station"},
      {"Reply length", "the reply carries other data than was asked for"},
      {"Checksum", "a garbled reply: noise, or wrong parity or baud rate"},
      {"fills no reply checksum",
       "the station leaves its reply checksum unfilled; its replies are no longer verified"},
      {"Line error", "a byte came with a parity or framing error, or input was lost"},
      {"Unable to send message",
       "the request could not be written: the port went away (adapter unplugged, far end "
       "closed)"},
      {"Reset not executed", "the station answered the reset but did not confirm it"},
      {"does not fit the receive buffer", "the block is too large to be read in one piece"},
      {"No buffers", "the channel's start could not allocate its buffers; start it again"},
      {"OpenCom() failed", "the port does not exist, is busy or is not permitted"},
      {"error opening COM port", "the port does not exist, is busy or is not permitted"},
      {"Parse()", "the driver refuses this tag address"},
      {"SingleParse()", "the driver refuses this tag address for this tag type"},
  };
  // "CheckReply() 02 10 00": the first bytes of a reply are wrong.
  if (contains(text, "CheckReply() ") && text.size() >= 8) {
    // 13 is the length of "CheckReply() ", so tail is the text after it. Exactly three
    // two-character groups separated by spaces, as in "02 10 00", are read as the wrong leading
    // bytes of a reply. This test runs before the table.
    const std::string_view tail = text.substr(text.find("CheckReply() ") + 13);
    if (tail.size() == 8 && tail[2] == ' ' && tail[5] == ' ')
      return "the reply's first byte, station byte or marker is wrong: baud rate or parity, "
             "noise";
  }
  // The first entry whose part occurs wins, so a specific text must stand before a general one
  // that it contains; "PLC send error 193" comes before "PLC send error".
  for (const Entry& e : kTable)
    if (contains(text, e.part)) return std::string(e.meaning);
  return {};
}

}  // namespace hostlib
