/*
 * Drives one channel of a driver through its entry point, with every call going through call().
 * start validates the driver's state size, allocates the state block, resolves the port, writes an
 * optional init file into a private directory and runs ColdStart from inside that directory.
 * prepare and prepareBlock parse tag addresses ahead of time. read, readBlock and write check the
 * parse and the port, then move data through the shared data_ buffer and record stats per station.
 * When a transfer's messages show a port failure, afterTransfer closes the port and portReady
 * reopens it later, with the pause doubling between reopen.first and reopen.max. closePort,
 * reopenPort and changePort control the port directly.
 */
#include "tools/hostlib/channel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace hostlib {
namespace {

using Clock = std::chrono::steady_clock;

// The time elapsed since start, in fractional milliseconds.
double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// True when any message contains `part` as a substring.
bool mentions(const std::vector<Message>& messages, const char* part) {
  for (const Message& m : messages)
    if (m.text.find(part) != std::string::npos) return true;
  return false;
}

// The driver's refusal of an address, for the tag's reason.
std::string refusal(const std::vector<Message>& messages, std::size_t from) {
  // Starts at `from`, so a message that was in the caller's list before this parse is never
  // quoted.
  for (std::size_t i = from; i < messages.size(); ++i)
    if (!isTraceMessage(messages[i].text)) return messages[i].text;
  return "the driver refused the address";
}

int parseOne(const Driver& driver, const std::string& address, bool block, int blockSize,
             TagAddress& out, std::vector<Message>& messages, std::string& why) {
  out = TagAddress{};
  // The pointer refers to the caller's string and is cleared again after the parse.
  out.addressString = address.c_str();
  // A bit number (the eighth character) makes a DIGITAL tag, anything else
  // an analog one.
  out.tagType = !block && address.size() == 8 ? TAVRO_TAG_DIGITAL : 0;
  out.blockSize = blockSize;
  int code = driver.parse(out, block, &messages);
  out.addressString = nullptr;  // the text does not outlive the call
  // Once a channel has ended (EndKpx), the driver answers 0 to every parse
  // and fills in nothing until the next ColdStart.
  if (code == 0 && out.station == 0) {
    why = "the driver did not parse " + address +
          ": it has been ended (EndKpx) and no channel has started since";
    // The silent success is turned into failure code 1.
    code = 1;
  }
  return code;
}

// The address of the word after a word tag's: byte address + 2.
std::string nextWordAddress(const Tag& tag) {
  // Two-digit station, the memory letter taken from the tag's own text, then a four-digit byte
  // address. For station 3, memory letter W and word index 10 this gives "03W0022".
  char text[16];
  std::snprintf(text, sizeof text, "%02u%c%04u", static_cast<unsigned>(tag.parsed.station),
                tag.address[2], static_cast<unsigned>(2 * tag.parsed.address + 2));
  return text;
}

}  // namespace

Channel::Channel(const Driver& driver, ChannelConfig config)
    : driver_(driver), config_(std::move(config)) {}

Channel::~Channel() {
  end();
}

void Channel::note(const std::string& text) const {
  if (note_) note_(text);
}

void Channel::prepare(Tag& tag, std::vector<Message>* messages) const {
  std::vector<Message> seen;
  // Without a caller's list, the messages go to a local one and are dropped.
  std::vector<Message>& into = messages ? *messages : seen;
  const std::size_t from = into.size();
  std::string why;
  tag.parseCode = parseOne(driver_, tag.address, false, 0, tag.parsed, into, why);
  // The second word gets its own parsed address, because write sends a two-word tag one word at a
  // time.
  if (tag.parseCode == 0 && tag.words() == 2) {
    tag.secondAddress = nextWordAddress(tag);
    tag.parseCode = parseOne(driver_, tag.secondAddress, false, 0, tag.secondParsed, into, why);
  }
  // The reason from parseOne comes first; otherwise it is the first non-trace message this parse
  // produced.
  tag.parseReason = tag.parseCode == 0 ? "" : !why.empty() ? why : refusal(into, from);
}

void Channel::prepareBlock(Tag& tag, int count, std::vector<Message>* messages) const {
  std::vector<Message> seen;
  std::vector<Message>& into = messages ? *messages : seen;
  const std::size_t from = into.size();
  std::string why;
  tag.parseCode = parseOne(driver_, tag.address, true, count, tag.parsed, into, why);
  tag.parseReason = tag.parseCode == 0 ? "" : !why.empty() ? why : refusal(into, from);
}

int Channel::call(std::uint32_t function, void* param, const std::string& tag, CallResult& result) {
  DriverRequest request{};
  // Every call carries the channel's state block and device number.
  request.channelState = state_.get();
  request.functionNumber = function;
  request.deviceNumber = config_.device;
  request.paramRecord = param;
  // Held for the duration of the entry call, with result.messages as its target and the tag name
  // attached.
  MessageScope scope(&result.messages, &handler_, tag);
  return driver_.entry()(&request);
}

int Channel::start(std::string& error) {
  // A channel that has already started returns 0 without calling ColdStart again.
  if (started_) return 0;
  CallResult r;
  DriverInfo info{};
  if (driver_.info(info) != 0) {
    error = "GetKpxInfo failed";
    return 2;
  }
  // The state block is a few dozen bytes; anything else is not this driver.
  if (info.stateSize == 0 || info.stateSize > (1u << 20)) {
    error = "the driver reports an implausible state size (" + std::to_string(info.stateSize) +
            " bytes)";
    return 2;
  }
  // The state block starts zeroed.
  state_.reset(std::calloc(1, info.stateSize));
  if (!state_) {
    error = "no memory for the channel's state block";
    return 2;
  }

  Vfd vfd{};
  // Without a port, ComOn stays 0, and every port-loss path below returns early on the empty port.
  if (!config_.port.empty()) {
    std::string why;
    if (!resolvePort(config_.port, port_, why)) {
      error = config_.port + ": " + why;
      return 2;
    }
    // snprintf cuts the name to the size of portName.
    std::snprintf(vfd.portName, sizeof vfd.portName, "%s", port_.driverName.c_str());
    vfd.ComOn = 1;
  }
  vfd.timeout = config_.timeout;
  vfd.portParams = config_.params;

  PrivateInitDir dir;
  if (config_.init.given()) {
    std::string content;
    if (!composeInitFile(config_.init, config_.device, content, error)) return 2;
    if (!dir.create(content, config_.device, error)) return 2;
  }
  int code;
  {
    // ColdStart runs from inside the private directory; leaving the scope returns to the previous
    // directory.
    CurrentDirectory inside(dir.path());
    if (!inside.entered()) {
      error = "cannot enter " + dir.path();
      return 2;
    }
    code = call(kpxColdStart, &vfd, {}, r);
  }
  // Set even when ColdStart fails, so end() still calls EndKpx.
  started_ = true;
  // The port counts as open only if ComOn is still set after ColdStart and no message reported an
  // open failure.
  portOpen_ = vfd.ComOn != 0 && !mentions(r.messages, "ColdStart() error opening COM port");
  // A port that failed to open at start is treated as lost, and the first retry comes after
  // reopen.first.
  if (vfd.ComOn != 0 && !portOpen_) {
    lost_ = true;
    pause_ = config_.reopen.first;
    nextTry_ = Clock::now() + pause_;
  }
  return code;
}

int Channel::end() {
  if (!started_) return 0;
  // Cleared before the call, so a second end() does nothing.
  started_ = false;
  CallResult r;
  return call(kpxEndKpx, nullptr, {}, r);
}

// The record's data points into data_, so every transfer shares that buffer. transfer fills in the
// name.
GateRecord Channel::gate(const TagAddress& parsed, std::uint8_t count) {
  GateRecord g{};
  g.name = nullptr;
  g.station = parsed.station;
  g.memType = parsed.memType;
  g.address = static_cast<std::uint32_t>(parsed.address);
  g.bit = parsed.bit;
  g.count = count;
  g.data = data_.data();
  return g;
}

int Channel::openAgain(CallResult& r, std::string& why) {
  ResolvedPort again;
  if (!resolvePort(config_.port, again, why)) return 2;
  // A port that resolves to no existing device, or to no driver name, fails with code 2 without
  // calling the driver.
  if (!again.exists || again.driverName.empty()) {
    why = "no such device: " + again.device;
    return 2;
  }
  int code;
  // ChangeKpxParams is used when the device now resolves to another name or the port is not open;
  // otherwise ReOpenCom.
  if (again.driverName != port_.driverName || !portOpen_) {
    PortChange change{};
    std::snprintf(change.portName, sizeof change.portName, "%s", again.driverName.c_str());
    change.timeout = config_.timeout;
    change.portParams = config_.params;
    code = call(kpxChangeKpxParams, &change, {}, r);
  } else {
    code = call(kpxReOpenCom, nullptr, {}, r);
  }
  // The resolved port is kept only when the driver accepted it.
  if (code == 0) port_ = again;
  return code;
}

void Channel::markOpen() {
  lost_ = false;
  closed_ = false;
  portOpen_ = true;
  pause_ = std::chrono::milliseconds(0);
}

bool Channel::portReady(CallResult& r) {
  // With no port, a port that is not lost, or one closed on purpose, the call goes ahead to the
  // driver.
  if (config_.port.empty() || !lost_ || closed_) return true;
  const auto inMs = [](Clock::time_point t) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count());
  };
  // The result is preset as a skipped failure; a successful reopen replaces it with an empty
  // result.
  r.code = 2;
  r.skipped = true;
  if (Clock::now() < nextTry_) {
    r.reason = "the port " + config_.port + " is lost; the next try to open it is in " +
               inMs(nextTry_) + " ms";
    return false;
  }
  std::string why;
  if (openAgain(r, why) == 0) {
    markOpen();
    note("the port " + config_.port + " is open again" +
         (port_.driverName != config_.port ? " (as " + port_.driverName + ")" : ""));
    r = CallResult{};
    return true;
  }
  // Doubling within bounds. With first 500 ms and max 4 s, the pauses are 500, 1000, 2000, 4000,
  // 4000 ms, and so on; the max with first also covers a pause of 0.
  pause_ = std::min(config_.reopen.max, std::max(config_.reopen.first, pause_ * 2));
  nextTry_ = Clock::now() + pause_;
  r.reason = "the port " + config_.port + " is lost and did not open again" +
             (why.empty() ? "" : " (" + why + ")") + "; the next try is in " + inMs(nextTry_) +
             " ms";
  return false;
}

CallResult Channel::closePort() {
  CallResult r;
  r.code = call(kpxCloseCom, nullptr, {}, r);
  if (r.code != 0) r.reason = reasonOf(r.messages);
  // While closed_ is set, portReady and afterTransfer never reopen the port by themselves.
  closed_ = true;
  lost_ = false;
  return r;
}

CallResult Channel::reopenPort() {
  CallResult r;
  std::string why;
  // A channel without a port answers code 1 without calling the driver.
  r.code = config_.port.empty() ? 1 : openAgain(r, why);
  if (r.code == 0) {
    markOpen();
  } else {
    r.reason = !why.empty() ? why : config_.port.empty() ? "the channel has no port" : reasonOf(r.messages);
  }
  return r;
}

CallResult Channel::changePort(const std::string& port, const PortParams& params,
                               std::uint32_t timeout) {
  config_.port = port;
  config_.params = params;
  config_.timeout = timeout;
  portOpen_ = false;  // a new port: ChangeKpxParams, whatever its name
  return reopenPort();
}

void Channel::afterTransfer(const CallResult& r) {
  // Acts only when a port is in use, is neither lost nor closed already, and this transfer's
  // messages show a port failure.
  if (config_.port.empty() || lost_ || closed_ || !portFailed(r.messages)) return;
  // Closed at once: a device that went away can only come back under its
  // name once nothing holds it.
  CallResult closing;
  // CloseCom's result is ignored.
  call(kpxCloseCom, nullptr, {}, closing);
  lost_ = true;
  pause_ = config_.reopen.first;
  nextTry_ = Clock::now() + pause_;
  note("the port " + config_.port + " failed (" + r.reason +
       "); it is closed and will be opened again");
}

CallResult Channel::transfer(const Tag& tag, std::uint32_t function, const TagAddress& parsed,
                             std::uint8_t count) {
  CallResult r;
  GateRecord g = gate(parsed, count);
  const std::string name = tag.label();
  // `name` outlives the entry call, so the pointer stays valid for its whole length.
  g.name = name.c_str();
  const auto begin = Clock::now();
  r.code = call(function, &g, name, r);
  r.ms = msSince(begin);
  // Retries are counted from the driver's messages; a single write is counted by its own rule.
  r.retries = retriesOf(r.messages, r.code, function == kpxSingleWrite);
  if (r.code != 0) r.reason = reasonOf(r.messages);
  // Every driver transfer, good or bad, is added to the per-station stats before the port check
  // below.
  stats_.add(static_cast<int>(parsed.station), name, r.code, r.retries, r.ms);
  afterTransfer(r);
  return r;
}

bool Channel::mayTransfer(const Tag& tag, CallResult& r) {
  if (tag.parseCode != 0) {
    // A negative parse code is reported as 1.
    r.code = tag.parseCode < 0 ? 1 : tag.parseCode;
    r.reason = tag.parseReason;
    return false;
  }
  if (!portReady(r)) {
    // A skipped transfer is counted for the station as a skip.
    stats_.skip(static_cast<int>(tag.parsed.station), tag.label());
    return false;
  }
  return true;
}

CallResult Channel::read(const Tag& tag, std::uint32_t& bits) {
  bits = 0;
  CallResult r;
  if (!mayTransfer(tag, r)) return r;
  // Cleared first, so bytes the driver does not fill read as 0.
  data_.fill(0);
  if (tag.words() == 2) {
    // A two-word tag is read as a block of two words, and the words are joined in the channel's
    // word order.
    r = transfer(tag, kpxBlockRead, tag.parsed, 2);
    std::uint16_t first = 0;
    std::uint16_t second = 0;
    std::memcpy(&first, data_.data(), sizeof first);
    std::memcpy(&second, data_.data() + 2, sizeof second);
    bits = joinWords(first, second, config_.wordOrder);
  } else {
    r = transfer(tag, kpxSingleRead, tag.parsed, 1);
    std::uint16_t v = 0;
    // A single read's word sits at bytes 2 and 3 of the buffer, where write also puts it.
    std::memcpy(&v, data_.data() + 2, sizeof v);
    bits = v;
  }
  // A failed read always reports 0.
  if (r.code != 0) bits = 0;
  return r;
}

CallResult Channel::readBlock(const Tag& tag, int count, std::vector<std::uint16_t>& values) {
  // A negative count gives an empty result.
  values.assign(static_cast<std::size_t>(count > 0 ? count : 0), 0);
  CallResult r;
  if (!mayTransfer(tag, r)) return r;
  data_.fill(0);
  // The count is cut to 8 bits for the gate record.
  r = transfer(tag, kpxBlockRead, tag.parsed, static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < values.size() && r.code == 0; ++i) {
    // Memory 'B' gives one byte per value; every other memory gives two bytes per word, copied in
    // host byte order.
    if (tag.parsed.memType == 'B') {
      values[i] = data_[i];
    } else {
      std::memcpy(&values[i], data_.data() + 2 * i, sizeof values[i]);
    }
  }
  return r;
}

CallResult Channel::write(const Tag& tag, std::uint32_t bits) {
  CallResult r;
  if (!mayTransfer(tag, r)) return r;
  std::uint16_t words[2] = {static_cast<std::uint16_t>(bits), 0};
  // A one-word tag sends the low 16 bits of bits; a two-word tag splits them in the channel's word
  // order.
  if (tag.words() == 2) splitWords(bits, config_.wordOrder, words[0], words[1]);
  const TagAddress* parsed[2] = {&tag.parsed, &tag.secondParsed};
  // The second word is written only after the first succeeds. The first failure stops the loop and
  // its reason and code become the result.
  for (int i = 0; i < tag.words(); ++i) {
    data_.fill(0);
    std::memcpy(data_.data() + 2, &words[i], sizeof words[i]);
    CallResult one = transfer(tag, kpxSingleWrite, *parsed[i], 1);
    r.code = one.code;
    r.retries += one.retries;
    r.ms += one.ms;
    r.messages.insert(r.messages.end(), one.messages.begin(), one.messages.end());
    if (one.code != 0) {
      r.reason = one.reason;
      break;
    }
  }
  return r;
}

CallResult Channel::warmStart(int station) {
  CallResult r;
  // A warm start checks the port but not any tag, and adds nothing to the stats.
  if (!portReady(r)) return r;
  WarmStartRecord record{static_cast<std::uint8_t>(station)};
  const auto begin = Clock::now();
  r.code = call(kpxWarmStart, &record, {}, r);
  r.ms = msSince(begin);
  if (r.code != 0) r.reason = reasonOf(r.messages);
  afterTransfer(r);
  return r;
}

}  // namespace hostlib
