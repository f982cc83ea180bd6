// The initialisation file: DEBUG, TRACE, RS485, IFG and CHECKSUM settings of
// a channel.
#include <cstdio>
#include <cstring>

#include "driver/kpx.h"
#include "core/log.h"
#include "core/request.h"

namespace tavro {
namespace {

constexpr int kLineSize = 256;

bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* skipWhite(const char* s) {
  while (isWhite(*s)) ++s;
  return s;
}

// Matches "<keyword> = " with any white space (or none) around the "=";
// returns the text after it, or null.
const char* matchAssignment(const char* s, const char* keyword) {
  const std::size_t n = std::strlen(keyword);
  if (std::strncmp(s, keyword, n) != 0) return nullptr;
  s = skipWhite(s + n);
  if (*s != '=') return nullptr;
  return skipWhite(s + 1);
}

// "<keyword> = word": a word of one to `size` - 1 characters that are not
// white space; longer words are cut.
bool matchWord(const char* s, const char* keyword, char* word, int size) {
  s = matchAssignment(s, keyword);
  if (s == nullptr || *s == '\0') return false;
  int n = 0;
  while (n < size - 1 && s[n] != '\0' && !isWhite(s[n])) {
    word[n] = s[n];
    ++n;
  }
  word[n] = '\0';
  return true;
}

// "DEBUG = word": a word of one to three characters.
bool matchDebug(const char* s, char word[4]) { return matchWord(s, "DEBUG", word, 4); }

// "TRACE = word": like DEBUG.
bool matchTrace(const char* s, char word[4]) { return matchWord(s, "TRACE", word, 4); }

// "CHECKSUM = word": ON, OFF or AUTO exactly; the word is read whole (up to
// five characters, so that a longer one never matches).
bool matchChecksum(const char* s, char word[6]) { return matchWord(s, "CHECKSUM", word, 6); }

// " IFG = number": white space, IFG, "=", then decimal digits up to the first
// other character (kept to 32 bits).
bool matchIfg(const char* s, std::uint32_t* value) {
  s = matchAssignment(skipWhite(s), "IFG");
  if (s == nullptr || *s < '0' || *s > '9') return false;
  std::uint32_t v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10u + static_cast<std::uint32_t>(*s++ - '0');
  *value = v;
  return true;
}

}  // namespace

void* OpenInitFile(const char* base, char* nameBuffer, std::uint32_t deviceNumber) {
  const Platform& p = platform();
  std::snprintf(nameBuffer, kInitNameSize, "%s%02u.INT", base, static_cast<unsigned>(deviceNumber));
  if (void* f = p.openTextFile(nameBuffer)) return f;
  std::snprintf(nameBuffer, kInitNameSize, "%s%01u.INT", base, static_cast<unsigned>(deviceNumber));
  if (void* f = p.openTextFile(nameBuffer)) return f;
  std::snprintf(nameBuffer, kInitNameSize, "%s.INT", base);
  return p.openTextFile(nameBuffer);
}

void ReadInitFile(DriverRequest* request) {
  const Platform& p = platform();
  ChannelState* channel = channelOf(request);
  char name[kInitNameSize];
  void* file = OpenInitFile("TAVRO", name, request->deviceNumber);
  if (file == nullptr) {
    TAVRO_INFO("TAVRO> ColdStart() Warning, no initfile found");
    return;
  }
  char line[kLineSize];
  std::uint16_t lineNumber = 0;
  while (p.readLine(line, kLineSize, file) != nullptr) {
    ++lineNumber;
    // Keywords are recognised in any case only within the first four
    // characters of the line.
    for (int i = 0; i < 4 && line[i] != '\0' && line[i] != '\n'; ++i) {
      if (line[i] >= 'a' && line[i] <= 'z') line[i] = static_cast<char>(line[i] - 'a' + 'A');
    }
    const char* s = line;
    while (*s == ' ') ++s;
    if (*s == '\n' || *s == ';') continue;

    char word[4];
    char mode[6];
    std::uint32_t ifg = 0;
    if (matchDebug(s, word)) {
      if (std::strncmp(word, "ON", 2) == 0) {
        channel->debug = 1;
        TAVRO_ALARM("TAVRO> ReadInitFile() DebugFlag = %u", 1u);
      } else if (std::strncmp(word, "OFF", 3) == 0) {
        channel->debug = 0;
        TAVRO_ALARM("TAVRO> ReadInitFile() DebugFlag = %u", 0u);
      }
    } else if (matchTrace(s, word)) {
      if (std::strncmp(word, "ON", 2) == 0) {
        channel->trace = 1;
        TAVRO_ALARM("TAVRO> ReadInitFile() TraceFlag = %u", 1u);
      } else if (std::strncmp(word, "OFF", 3) == 0) {
        channel->trace = 0;
        TAVRO_ALARM("TAVRO> ReadInitFile() TraceFlag = %u", 0u);
      }
    } else if (std::strncmp(s, "RS485", 5) == 0) {
      channel->rs485 = 1;
      TAVRO_ALARM("TAVRO> ReadInitFile() RS485 enabled");
    } else if (matchIfg(s, &ifg)) {
      channel->ifgMs = static_cast<std::uint16_t>(ifg & 0xFFFFu);
      TAVRO_INFO("TAVRO> ReadInitFile() IFG = %u", static_cast<unsigned>(ifg));
    } else if (matchChecksum(s, mode)) {
      // Like DEBUG, a word other than the three leaves the setting alone.
      static const struct {
        const char* word;
        std::uint8_t mode;
      } kModes[] = {{"ON", kChecksumOn}, {"OFF", kChecksumOff}, {"AUTO", kChecksumAuto}};
      for (const auto& m : kModes) {
        if (std::strcmp(mode, m.word) != 0) continue;
        channel->checksumMode = m.mode;
        TAVRO_ALARM("TAVRO> ReadInitFile() Checksum = %s", m.word);
      }
    } else {
      TAVRO_ALARM("TAVRO> ReadIntFile() illegal line %u in '%s'", static_cast<unsigned>(lineNumber), name);
    }
  }
  p.closeTextFile(file);
}

}  // namespace tavro
