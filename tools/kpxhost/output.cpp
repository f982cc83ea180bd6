/*
 * Formats kpxhost's results and diagnostics. Printer, built from the parsed Options, turns each
 * operation's outcome into one line on standard output, either as text or as one JSON object, and
 * turns the driver's messages, frame traces and its own notes into lines on standard error. Every
 * result line goes through emit, which flushes at once. JSON result lines share tagFields and
 * reasonJson, so a tag and a failure reason look the same in every command. The log format is
 * settled once in the constructor, and Printer keeps a reference to the Options, which must
 * outlive it.
 */
#include "output.h"

#include <cstdio>

#include "cp437.h"
#include "tools/hostlib/format.h"

namespace kpxhost {
namespace {

using hostlib::jsonString;

// Formats v with a printf pattern, three decimals by default; snprintf truncates text longer than
// the 64-byte buffer rather than overflow it.
std::string fixed(double v, const char* fmt = "%.3f") {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, fmt, v);
  return buffer;
}

// Maps the line's parity code 0..4 to its word; any larger code reads "unknown" instead of
// indexing past the table.
const char* parityName(unsigned code) {
  static const char* const names[] = {"none", "odd", "even", "mark", "space"};
  return code < 5 ? names[code] : "unknown";
}

// Stop-bit codes 0, 1 and 2 stand for 1, 1.5 and 2 stop bits; any other code reads "unknown".
const char* stopBitsName(unsigned code) {
  static const char* const names[] = {"1", "1.5", "2"};
  return code < 3 ? names[code] : "unknown";
}

// One Counters record for the text summary: the lost share gets one decimal and the times three,
// e.g. "... lost 2.5 %, time min 12.000 ms, ...".
std::string countersText(const hostlib::Counters& c) {
  return "transactions " + std::to_string(c.transactions) + ", ok " + std::to_string(c.ok) +
         ", refused " + std::to_string(c.refused) + ", failed " + std::to_string(c.failed) +
         ", skipped " + std::to_string(c.skipped) + ", retries " + std::to_string(c.retries) +
         ", lost " + fixed(c.lostPercent(), "%.1f") + " %, time min " + fixed(c.minMs) +
         " ms, mean " + fixed(c.meanMs()) + " ms, max " + fixed(c.maxMs) + " ms";
}

// The same fields as countersText, written as JSON members without braces, so callers can wrap
// them or append more members.
std::string countersJson(const hostlib::Counters& c) {
  return "\"transactions\":" + std::to_string(c.transactions) + ",\"ok\":" + std::to_string(c.ok) +
         ",\"refused\":" + std::to_string(c.refused) + ",\"failed\":" + std::to_string(c.failed) +
         ",\"skipped\":" + std::to_string(c.skipped) + ",\"retries\":" + std::to_string(c.retries) +
         ",\"lostPercent\":" + fixed(c.lostPercent(), "%.1f") + ",\"minMs\":" + fixed(c.minMs) +
         ",\"meanMs\":" + fixed(c.meanMs()) + ",\"maxMs\":" + fixed(c.maxMs);
}

// For example, code 1 gives "error 1 (refused)" and code 3 gives "error 3 (failed)".
std::string errorText(int code) {
  return "error " + std::to_string(code) + " (" + codeWord(code) + ")";
}

// ,"reason":"..." for a code other than 0.
std::string reasonJson(const hostlib::CallResult& r) {
  // A good call adds nothing, so its JSON line carries no reason or hint.
  if (r.code == 0) return {};
  // An empty reason from the call falls back to the generic word for its code.
  const std::string reason = r.reason.empty() ? codeWord(r.code) : r.reason;
  std::string s = ",\"reason\":" + jsonString(reason);
  // A hint is added only when explain finds one for the reason text.
  const std::string hint = hostlib::explain(reason);
  if (!hint.empty()) s += ",\"hint\":" + jsonString(hint);
  return s;
}

}  // namespace

// Code 0 also yields "failed", so the word only suits calls that did not succeed.
const char* codeWord(int code) {
  return code == 1 ? "refused" : "failed";
}

// Auto is resolved here, so log_ is never Auto afterwards and the default branch in message serves
// Plain.
Printer::Printer(const Options& options, bool stderrIsTerminal)
    : o_(options),
      log_(options.log != LogFormat::Auto ? options.log
           : stderrIsTerminal             ? LogFormat::Time
                                          : LogFormat::Plain) {}

void Printer::emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // Lines go out as they happen, also into a pipe.
  std::fflush(stdout);
}

// The shared opening of every JSON result: the address always, the name only when set, and the
// type only for a non-native tag, where the +1 skips the suffix's first character.
std::string Printer::tagFields(const hostlib::Tag& tag) const {
  std::string s = "\"tag\":" + jsonString(tag.address);
  if (!tag.name.empty()) s += ",\"name\":" + jsonString(tag.name);
  if (tag.type != hostlib::TagType::kNative) s += ",\"type\":" + jsonString(hostlib::typeSuffix(tag.type) + 1);
  return s;
}

// A failed read shows its error instead of a value; in JSON the value member is left out, while
// code and reason follow in every case.
void Printer::readResult(const hostlib::Tag& tag, std::uint32_t bits,
                         const hostlib::CallResult& r) const {
  if (o_.json) {
    std::string line = "{" + tagFields(tag);
    if (r.code == 0) line += ",\"value\":" + hostlib::jsonValue(tag, bits);
    emit(line + ",\"code\":" + std::to_string(r.code) + reasonJson(r) + "}");
  } else if (r.code == 0) {
    emit(tag.label() + " " + hostlib::formatValue(tag, bits, o_.hex));
  } else {
    emit(tag.label() + " " + errorText(r.code));
  }
}

void Printer::blockResult(const hostlib::Tag& tag, int count,
                          const std::vector<std::uint16_t>& values,
                          const hostlib::CallResult& r) const {
  // substr(0, 7) keeps at most the first seven characters of the address for the element tag that
  // formats each value.
  hostlib::Tag element = tag;  // each value is a byte or a word
  element.address = tag.address.substr(0, 7);
  if (o_.json) {
    // count is the number of values asked for; values holds what came back and is listed only on
    // success.
    std::string line = "{" + tagFields(tag) + ",\"count\":" + std::to_string(count);
    if (r.code == 0) {
      line += ",\"values\":[";
      for (std::size_t i = 0; i < values.size(); ++i)
        line += (i ? "," : "") + std::to_string(values[i]);
      line += "]";
    }
    emit(line + ",\"code\":" + std::to_string(r.code) + reasonJson(r) + "}");
  } else if (r.code == 0) {
    std::string line = tag.label();
    // The text form is the label followed by each value formatted on its own, separated by spaces.
    for (const std::uint16_t v : values) line += " " + hostlib::formatValue(element, v, o_.hex);
    emit(line);
  } else {
    emit(tag.label() + " " + errorText(r.code));
  }
}

// JSON reports the written value decoded from bits, while the text form echoes the value exactly
// as the user typed it.
void Printer::writeResult(const hostlib::Tag& tag, std::uint32_t bits, const std::string& given,
                          const hostlib::CallResult& r) const {
  if (o_.json) {
    emit("{" + tagFields(tag) + ",\"written\":" + hostlib::jsonValue(tag, bits) +
         ",\"code\":" + std::to_string(r.code) + reasonJson(r) + "}");
  } else {
    emit(tag.label() + "=" + given + " " + (r.code == 0 ? std::string("ok") : errorText(r.code)));
  }
}

void Printer::warmStartResult(unsigned station, const hostlib::CallResult& r) const {
  if (o_.json) {
    emit("{\"warmstart\":" + std::to_string(station) + ",\"code\":" + std::to_string(r.code) +
         reasonJson(r) + "}");
  } else {
    // For example, "warmstart 3 ok" or "warmstart 3 error 1 (refused)".
    emit("warmstart " + std::to_string(station) + " " + (r.code == 0 ? std::string("ok") : errorText(r.code)));
  }
}

// JSON carries every field whatever the outcome; the text form picks one of four wordings.
void Printer::scanResult(int station, bool answers, const hostlib::CallResult& r) const {
  if (o_.json) {
    emit("{\"station\":" + std::to_string(station) + ",\"answers\":" + (answers ? "true" : "false") +
         ",\"code\":" + std::to_string(r.code) + ",\"ms\":" + fixed(r.ms) + reasonJson(r) + "}");
    return;
  }
  std::string line = "station " + std::to_string(station) + " ";
  // The checks run in this order: a station that answered with code 0 is fine; one that answered
  // with another code did not confirm its reset; a skipped station shows why it was not asked; any
  // other station is silent.
  if (answers && r.code == 0)
    line += "answers (" + fixed(r.ms, "%.1f") + " ms)";
  else if (answers)
    line += "answers, but did not confirm its reset";
  else if (r.skipped)
    line += "not asked: " + r.reason;
  else
    line += "does not answer";
  emit(line);
}

// JSON mode writes nothing here. As a text example, answering {1, 5} of 15 asked gives "2 of 15
// stations answer: 1 5", and asked == 1 takes the singular.
void Printer::scanSummary(const std::vector<int>& answering, std::size_t asked) const {
  if (o_.json) return;
  std::string line = std::to_string(answering.size()) + " of " + std::to_string(asked) +
                     (asked == 1 ? " station answers" : " stations answer");
  if (!answering.empty()) {
    line += ":";
    for (int s : answering) line += " " + std::to_string(s);
  }
  emit(line);
}

void Printer::pollResult(std::uint64_t cycle, std::chrono::system_clock::time_point time,
                         const hostlib::PollEntry& e) const {
  // e.tag is dereferenced without a check, so it must point at a live tag.
  const hostlib::Tag& tag = *e.tag;
  const hostlib::CallResult& r = e.result;
  if (o_.json) {
    std::string line = "{\"cycle\":" + std::to_string(cycle) +
                       ",\"time\":" + jsonString(hostlib::isoTime(time)) + "," + tagFields(tag);
    // A skipped entry made no call, so its JSON line has the reason but no code, value, time or
    // retries.
    if (r.skipped) {
      line += ",\"skipped\":true,\"reason\":" + jsonString(r.reason) + "}";
      emit(line);
      return;
    }
    if (r.code == 0) line += ",\"value\":" + hostlib::jsonValue(tag, e.bits);
    line += ",\"code\":" + std::to_string(r.code) + reasonJson(r) + ",\"ms\":" + fixed(r.ms) +
            ",\"retries\":" + std::to_string(r.retries) + "}";
    emit(line);
    return;
  }
  // Text lines open with the cycle number, the clock time and the label, e.g. "#3 <time> <label>
  // ".
  const std::string head =
      "#" + std::to_string(cycle) + " " + hostlib::clockTime(time) + " " + tag.label() + " ";
  if (r.skipped)
    emit(head + "skipped (" + r.reason + ")");
  else if (r.code == 0)
    emit(head + hostlib::formatValue(tag, e.bits, o_.hex));
  else
    emit(head + errorText(r.code));
}

void Printer::pollSummary(std::uint64_t cycles, const hostlib::Statistics& stats,
                          const std::vector<hostlib::Tag>& tags) const {
  // Maps a statistics label back to the first tag that has that label, or to null, so the summary
  // can show the tag's name and type.
  const auto tagOf = [&](const std::string& label) -> const hostlib::Tag* {
    for (const hostlib::Tag& t : tags)
      if (t.label() == label) return &t;
    return nullptr;
  };
  if (o_.json) {
    std::string line = "{\"summary\":{\"cycles\":" + std::to_string(cycles) + "," +
                       countersJson(stats.total()) + ",\"stations\":[";
    // first puts a comma before every object but the first, in both arrays.
    bool first = true;
    for (const auto& [station, c] : stats.stations()) {
      line += (first ? "" : ",") + std::string("{\"station\":") + std::to_string(station) + "," +
              countersJson(c) + "}";
      first = false;
    }
    line += "],\"tags\":[";
    first = true;
    for (const auto& [label, c] : stats.tags()) {
      const hostlib::Tag* t = tagOf(label);
      // A label with no matching tag falls back to a bare "tag" member.
      line += (first ? "{" : ",{") +
              (t ? tagFields(*t) : "\"tag\":" + jsonString(label)) + "," + countersJson(c) + "}";
      first = false;
    }
    emit(line + "]}}");
    return;
  }
  emit("summary: cycles " + std::to_string(cycles) + ", " + countersText(stats.total()));
  for (const auto& [station, c] : stats.stations())
    emit("  station " + std::to_string(station) + ": " + countersText(c));
  for (const auto& [label, c] : stats.tags()) {
    const hostlib::Tag* t = tagOf(label);
    // A named tag shows as "label (text)", an unnamed one as its label alone.
    const std::string shown = t && !t->name.empty() ? label + " (" + t->text() + ")" : label;
    emit("  tag " + shown + ": " + countersText(c));
  }
}

void Printer::info(const DriverInfo& d, const std::string& driverPath) const {
  // A null displayName or banner becomes an empty string rather than being read.
  const std::string name = d.displayName ? d.displayName : "";
  std::string banner;
  if (d.banner) {
    // The banner is a short constant; a missing terminator must not run away.
    std::size_t n = 0;
    while (n < 4096 && d.banner[n] != '\0') ++n;
    std::string_view raw(d.banner, n);
    // The leading backspace only positions a console cursor.
    while (!raw.empty() && raw.front() == '\b') raw.remove_prefix(1);
    // The banner bytes are taken as code page 437 and converted to UTF-8 before they are written.
    banner = cp437ToUtf8(raw);
  }
  const PortParams& p = d.defaultParams;
  if (o_.json) {
    emit("{\"displayName\":" + jsonString(name) + ",\"banner\":" + jsonString(banner) +
         ",\"stateSize\":" + std::to_string(d.stateSize) + ",\"defaultParams\":{\"baudRate\":" +
         std::to_string(p.baudRate) + ",\"dataBits\":" + std::to_string(p.dataBits) +
         ",\"stopBits\":" + std::to_string(p.stopBits) + ",\"parity\":" + std::to_string(p.parity) +
         "},\"constants\":[" + std::to_string(d.constant0) + "," + std::to_string(d.constant16) +
         "," + std::to_string(d.constant28) + "],\"driver\":" + jsonString(driverPath) + "}");
    return;
  }
  emit("name: " + name);
  // A banner that starts with a newline follows "banner:" directly, any other non-empty banner
  // goes on a new line, and an empty one leaves "banner:" alone.
  emit("banner:" + (banner.empty() || banner.front() == '\n' ? banner : "\n" + banner));
  emit("state size: " + std::to_string(d.stateSize) + " bytes");
  // Only stop-bit code 0 (one bit) takes the singular, so code 2 reads "2 stop bits"; the raw
  // codes follow in parentheses.
  emit("default line: " + std::to_string(p.baudRate) + " baud, " + std::to_string(p.dataBits) +
       " data bits, parity " + parityName(p.parity) + ", " + stopBitsName(p.stopBits) +
       " stop bit" + (p.stopBits == 0 ? "" : "s") + " (codes: stop bits " +
       std::to_string(p.stopBits) + ", parity " + std::to_string(p.parity) + ")");
  emit("constants: " + std::to_string(d.constant0) + " " + std::to_string(d.constant16) + " " +
       std::to_string(d.constant28));
  emit("driver: " + driverPath);
}

void Printer::message(const hostlib::Message& m, bool always) const {
  // --quiet drops only information-class messages, and not those passed with always.
  if (o_.quiet && m.cls == hostlib::kClassInfo && !always) return;
  std::string line;
  switch (log_) {
    case LogFormat::Json: {
      line = "{\"time\":" + jsonString(hostlib::isoTime(m.time)) +
             ",\"class\":" + jsonString(hostlib::classWord(m.cls));
      if (!m.tag.empty()) line += ",\"tag\":" + jsonString(m.tag);
      line += ",\"message\":" + jsonString(m.text);
      const std::string hint = hostlib::explain(m.text);
      if (!hint.empty()) line += ",\"hint\":" + jsonString(hint);
      line += "}";
      break;
    }
    case LogFormat::Time:
      line = hostlib::isoTime(m.time) + " " + hostlib::classWord(m.cls) + " " +
             (m.tag.empty() ? "" : "[" + m.tag + "] ") + m.text;
      break;
    default:
      // Plain puts the numeric class in brackets, then the text.
      line = "[" + std::to_string(m.cls) + "] " + m.text;
      break;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

void Printer::frame(const hostlib::TraceFrame& f) const {
  std::string line;
  if (log_ == LogFormat::Json) {
    line = "{\"time\":" + jsonString(hostlib::isoTime(f.time)) +
           ",\"trace\":" + jsonString(hostlib::directionWord(f.direction));
    // JSON trace lines carry the tag only when the frame has one.
    if (!f.tag.empty()) line += ",\"tag\":" + jsonString(f.tag);
    line += ",\"frame\":" + jsonString(f.meaning) + ",\"bytes\":" + jsonString(hostlib::hexBytes(f.bytes)) + "}";
  } else {
    line = hostlib::clockTime(f.time, true) + " " + hostlib::directionWord(f.direction) + " " +
           f.meaning + " | " + hostlib::hexBytes(f.bytes);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

void Printer::note(const std::string& text) const {
  // In JSON mode, kpxhost's notes are objects with class "kpxhost" and the current time; otherwise
  // they are prefixed "kpxhost: ".
  if (log_ == LogFormat::Json) {
    std::fprintf(stderr, "{\"time\":%s,\"class\":\"kpxhost\",\"message\":%s}\n",
                 jsonString(hostlib::isoTime(std::chrono::system_clock::now())).c_str(),
                 jsonString(text).c_str());
  } else {
    std::fprintf(stderr, "kpxhost: %s\n", text.c_str());
  }
}

}  // namespace kpxhost
