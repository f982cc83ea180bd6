/*
 * Implements the test double of the platform table, with every slot acting on the one Line that
 * installDouble creates and line() returns. The serial slots log their call text, run failure
 * injection, check the handle against the open map, then act on the Line. Time exists only as
 * Line::nowUs, which reads, drains and sleeps advance. Each write records when its output
 * finishes, then hands the frame to the peer or feeds the next queued reply. The heap slots count
 * blocks in liveBlocks, and the file slots serve text from the files map. Every slot dereferences
 * theLine, so installDouble must run first.
 */
#include "platform/double_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavro::dbl {
namespace {

Line* theLine = nullptr;

// Only ops whose bit is in mask take part. Once fired, later ones fail only when persistent.
// Otherwise remaining counts down and fires at zero: with remaining 3, calls 1 and 2 pass and call
// 3 fails. A remaining of 0 or less never fires.
bool countdownFires(Op op) {
  Countdown& c = theLine->countdown;
  if ((c.mask & opBit(op)) == 0) return false;
  if (c.fired) return c.persistent;
  if (c.remaining <= 0 || --c.remaining > 0) return false;
  c.fired = true;
  return true;
}

// Every call is counted, including those that then fail, and the countdown is checked before the
// per-op rule. With nth 2, call 1 passes and call 2 fails; when persistent, calls 3 and later fail
// too.
bool shouldFail(Op op) {
  Line& l = *theLine;
  ++l.counts[op];
  if (countdownFires(op)) return true;
  auto it = l.failures.find(op);
  if (it == l.failures.end()) return false;
  FailRule& rule = it->second;
  ++rule.seen;
  if (rule.seen == rule.nth) return true;
  return rule.persistent && rule.seen > rule.nth;
}

bool known(PortHandle h) { return theLine->open.count(h) != 0; }

void log(std::string text) { theLine->calls.push_back(std::move(text)); }

std::string num(std::uint64_t v) { return std::to_string(v); }

// Bytes that have arrived by the given time.
std::size_t arrivedBy(std::uint64_t atUs) {
  std::size_t n = 0;
  for (const PendingByte& b : theLine->input) {
    if (b.atUs > atUs) break;
    ++n;
  }
  return n;
}

PortHandle dOpen(const char* name) {
  Line& l = *theLine;
  log(std::string("open ") + name);
  if (shouldFail(Op::Open)) return kInvalidHandle;
  // A name is accepted only if it is listed in devices and no handle has it open.
  if (l.devices.count(name) == 0) return kInvalidHandle;
  for (const auto& [h, n] : l.open)
    if (n == name) return kInvalidHandle;  // exclusive use
  // Handles count up from nextHandle and are not reused until the next installDouble.
  PortHandle h = l.nextHandle++;
  l.open[h] = name;
  return h;
}

int dClose(PortHandle h) {
  log("close");
  if (shouldFail(Op::Close) || !known(h)) return 0;
  theLine->open.erase(h);
  return 1;
}

int dGetState(PortHandle h, CommState* s) {
  log("getCommState");
  if (shouldFail(Op::GetState) || !known(h)) return 0;
  *s = theLine->state;
  return 1;
}

int dSetState(PortHandle h, const CommState* s) {
  log("setCommState");
  if (shouldFail(Op::SetState) || !known(h)) return 0;
  theLine->state = *s;
  return 1;
}

int dGetTimeouts(PortHandle h, CommTimeouts* t) {
  log("getCommTimeouts");
  if (shouldFail(Op::GetTimeouts) || !known(h)) return 0;
  *t = theLine->timeouts;
  return 1;
}

int dSetTimeouts(PortHandle h, const CommTimeouts* t) {
  log("setCommTimeouts " + num(t->readTotalTimeoutConstant));
  if (shouldFail(Op::SetTimeouts) || !known(h)) return 0;
  theLine->timeouts = *t;
  return 1;
}

int dSetup(PortHandle h, std::uint32_t in, std::uint32_t out) {
  log("setupComm " + num(in) + " " + num(out));
  if (shouldFail(Op::Setup) || !known(h)) return 0;
  return 1;
}

int dClearError(PortHandle h, std::uint32_t* errors, std::uint32_t* inQueue) {
  log("clearCommError");
  if (shouldFail(Op::ClearError) || !known(h)) return 0;
  // Flags are reported once and then cleared. inQueue counts only bytes that have arrived by now,
  // not bytes queued for later.
  if (errors) *errors = theLine->latchedErrors;
  theLine->latchedErrors = 0;
  if (inQueue) *inQueue = static_cast<std::uint32_t>(arrivedBy(theLine->nowUs));
  return 1;
}

int dRead(PortHandle h, void* buffer, std::uint32_t count, std::uint32_t* got) {
  Line& l = *theLine;
  log("read " + num(count));
  if (got) *got = 0;
  if (shouldFail(Op::Read) || !known(h)) return 0;
  const CommTimeouts& t = l.timeouts;
  // Otherwise only the constant sets the deadline; the interval and multiplier values are ignored.
  // With constant 100 at nowUs 5000, the deadline is 105000.
  const bool unbounded = t.readIntervalTimeout == 0 && t.readTotalTimeoutMultiplier == 0 &&
                         t.readTotalTimeoutConstant == 0;
  const std::uint64_t deadline =
      unbounded ? ~std::uint64_t{0} : l.nowUs + std::uint64_t{t.readTotalTimeoutConstant} * 1000;
  std::uint32_t n = 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint64_t last = l.nowUs;
  while (n < count && !l.input.empty() && l.input.front().atUs <= deadline) {
    last = std::max(last, l.input.front().atUs);
    l.latchedErrors |= l.input.front().errors;
    out[n++] = l.input.front().value;
    l.input.pop_front();
  }
  // A full read ends at the arrival of its last byte, or at now if that came earlier. A short
  // bounded read ends at the deadline.
  if (n == count) {
    l.nowUs = last;
  } else if (unbounded) {
    // A real port would wait here for ever; note it and return what came.
    l.unboundedRead = true;
    l.nowUs = last;
  } else {
    l.nowUs = deadline;
  }
  if (got) *got = n;
  return 1;
}

int dWrite(PortHandle h, const void* buffer, std::uint32_t count, std::uint32_t* put) {
  Line& l = *theLine;
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  // The whole frame is logged before the writeLimit cut, so the log shows what the driver asked to
  // write.
  Bytes frame(in, in + count);
  log("write " + hex(frame));
  if (put) *put = 0;
  if (shouldFail(Op::Write) || !known(h)) return 0;
  const std::uint32_t n = std::min(count, l.writeLimit);
  frame.resize(n);
  l.frames.push_back(frame);
  l.written.insert(l.written.end(), frame.begin(), frame.end());
  // Output queues behind earlier output, starting at the later of now and outputDoneUs. With 3
  // bytes at the default 9166 µs per character, it ends 27498 µs later.
  l.outputDoneUs = std::max(l.outputDoneUs, l.nowUs) + n * l.charUs();
  if (put) *put = n;
  // A peer takes precedence over queued replies. Without a peer, each write pops one reply, and an
  // empty one feeds nothing.
  if (l.peer) {
    l.peer(l, frame);
  } else if (!l.replies.empty()) {
    Reply r = l.replies.front();
    l.replies.pop_front();
    l.feed(r.bytes, r.delayMs, r.perByteUs);
  }
  return 1;
}

int dEscape(PortHandle h, int function) {
  Line& l = *theLine;
  log("escape " + std::string(function == kSetRts ? "SETRTS" : function == kClrRts ? "CLRRTS" : "?"));
  if (shouldFail(Op::Escape) || !known(h)) return 0;
  // Any function other than kSetRts clears RTS. Every call records a change, even when the level
  // stays the same.
  l.rts = function == kSetRts;
  l.rtsChanges.emplace_back(l.nowUs, l.rts);
  return l.escapeResult;
}

int dDrain(PortHandle h, std::uint32_t maxMs) {
  Line& l = *theLine;
  log("drain " + num(maxMs));
  if (shouldFail(Op::Drain) || !known(h)) return 0;
  // The clock moves forward at most maxMs. With outputDoneUs 30000, nowUs 10000 and maxMs 5, it
  // reaches 15000 and the call returns 0.
  const std::uint64_t limit = l.nowUs + std::uint64_t{maxMs} * 1000;
  l.nowUs = std::max(l.nowUs, std::min(l.outputDoneUs, limit));
  return l.outputDoneUs <= l.nowUs ? 1 : 0;
}

int dLastError(PortHandle) { return theLine->lastError; }

void dSleep(std::uint32_t ms) {
  Line& l = *theLine;
  log("sleep " + num(ms));
  l.sleeps.push_back(ms);
  std::uint32_t advance = ms;
  // An override changes only how far the clock moves; sleeps still records the requested length.
  if (!l.sleepOverride.empty()) {
    advance = l.sleepOverride.front();
    l.sleepOverride.pop_front();
  }
  l.nowUs += std::uint64_t{advance} * 1000;
}

std::uint32_t dTick() {
  log("tick");
  return theLine->nowMs();
}

void* dAlloc(std::size_t size) {
  Line& l = *theLine;
  if (shouldFail(Op::Alloc)) return nullptr;
  // Size 0 becomes 1, so each success is a distinct non-null block that liveBlocks can track.
  void* p = std::malloc(size ? size : 1);
  ++l.allocations;
  l.liveBlocks.insert(p);
  return p;
}

void dRelease(void* p) {
  Line& l = *theLine;
  if (!p) return;
  // Releases are counted even for blocks that turn out to be unknown.
  ++l.releases;
  // A block released twice, or one never allocated here, is a driver fault:
  // the test sees it as a release that left liveBlocks unchanged.
  if (l.liveBlocks.erase(p) == 0) {
    l.calls.push_back("release of unknown block");
    return;
  }
  std::free(p);
}

// text holds the file after CR LF folding, and pos indexes the next character to read.
struct MemFile {
  std::string text;
  std::size_t pos = 0;
};

void* dOpenFile(const char* name) {
  Line& l = *theLine;
  l.filesTried.emplace_back(name);
  if (shouldFail(Op::OpenFile)) return nullptr;
  auto it = l.files.find(name);
  if (it == l.files.end()) return nullptr;
  auto* f = new MemFile;
  // Text mode: CR LF reads as one newline.
  for (std::size_t i = 0; i < it->second.size(); ++i) {
    // Only a CR directly before an LF is dropped, so "a\r\r\nb" becomes "a\r\nb".
    if (it->second[i] == '\r' && i + 1 < it->second.size() && it->second[i + 1] == '\n') continue;
    f->text.push_back(it->second[i]);
  }
  return f;
}

char* dReadLine(char* buffer, int size, void* file) {
  auto* f = static_cast<MemFile*>(file);
  if (size <= 1 || f->pos >= f->text.size()) return nullptr;
  int n = 0;
  // Reading stops after size - 1 characters or after a newline, which is kept.
  while (n < size - 1 && f->pos < f->text.size()) {
    char c = f->text[f->pos++];
    buffer[n++] = c;
    if (c == '\n') break;
  }
  buffer[n] = '\0';
  return buffer;
}

void dCloseFile(void* file) { delete static_cast<MemFile*>(file); }

}  // namespace

void Line::feed(const Bytes& bytes, std::uint32_t delayMs, std::uint32_t perByteUs) {
  // Arrival is never earlier than the last queued byte, which keeps input ordered. If the last
  // byte is at 8000 and now + delay is 0, the bytes start at 8000 and are spaced perByteUs apart.
  std::uint64_t at = nowUs + std::uint64_t{delayMs} * 1000;
  if (!input.empty()) at = std::max(at, input.back().atUs);
  for (std::uint8_t b : bytes) {
    input.push_back({at, b});
    at += perByteUs;
  }
}

std::uint64_t Line::charUs() const {
  if (state.baudRate == 0) return 0;
  // The count is a start bit, the data bits (8 when byteSize is 0), a parity bit if parity is
  // nonzero, and two stop bits for any nonzero stopBits. With 1200 baud, 7 bits, even parity and
  // two stop bits: 11 * 1000000 / 1200 = 9166.
  const unsigned bits = 1u + (state.byteSize ? state.byteSize : 8u) + (state.parity ? 1u : 0u) +
                        (state.stopBits ? 2u : 1u);
  return std::uint64_t{bits} * 1000000u / state.baudRate;
}

std::vector<std::string> Line::callsStartingWith(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& c : calls)
    if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
  return out;
}

const Platform kDoublePlatform = {
    .openDevice = dOpen,
    .closeDevice = dClose,
    .getCommState = dGetState,
    .setCommState = dSetState,
    .getCommTimeouts = dGetTimeouts,
    .setCommTimeouts = dSetTimeouts,
    .setupComm = dSetup,
    .clearCommError = dClearError,
    .readFile = dRead,
    .writeFile = dWrite,
    .escapeCommFunction = dEscape,
    .drainOutput = dDrain,
    .lastError = dLastError,
    .sleepMs = dSleep,
    .tickMs = dTick,
    .allocate = dAlloc,
    .release = dRelease,
    .openTextFile = dOpenFile,
    .readLine = dReadLine,
    .closeTextFile = dCloseFile,
};

Line& line() { return *theLine; }

// Leftover blocks are freed directly, outside dRelease's accounting. A fresh Line then resets
// every counter, queue and rule.
void installDouble() {
  // Blocks a previous run left allocated (a ColdStart without EndKpx) go now.
  if (theLine != nullptr)
    for (void* p : theLine->liveBlocks) std::free(p);
  delete theLine;
  theLine = new Line;
  // A plausible device state, with values the driver must keep.
  CommState& s = theLine->state;
  s.dcbLength = 28;
  s.baudRate = 1200;
  s.byteSize = 7;
  s.parity = 2;
  s.stopBits = 2;
  s.fTXContinueOnXoff = 1;
  s.xonLim = 2048;
  s.xoffLim = 512;
  s.xonChar = 0x11;
  s.xoffChar = 0x13;
  s.eofChar = 0x1A;
  s.evtChar = 0x7E;
  s.fOutX = 1;
  s.fInX = 1;
  s.fNull = 1;
  s.fAbortOnError = 1;
  s.fOutxCtsFlow = 1;
  s.errorChar = 0x3F;
  // The order is interval, multiplier, constant, write multiplier, write constant. dRead uses only
  // the 5000 ms constant here.
  theLine->timeouts = CommTimeouts{50, 10, 5000, 10, 100};
  setPlatform(&kDoublePlatform);
}

// A null table makes platform() return the native table again.
void uninstallDouble() { setPlatform(nullptr); }

std::string hex(const Bytes& bytes) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Output is two uppercase hex digits per byte, with a space before every byte but the first.
    // buf holds the space, the two digits and the terminator.
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    s += buf;
  }
  return s;
}

}  // namespace tavro::dbl
