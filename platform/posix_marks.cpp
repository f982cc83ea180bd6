/*
 * Turns the bytes a parity-marking terminal delivers back into genuine bytes with a three-state
 * machine kept in held, so that a sequence split across two reads is finished on the next call;
 * the errors are ORed into the caller's mask.
 */
#if !defined(_WIN32)

#include "platform/posix_marks.h"

#include "platform/platform.h"

namespace tavro {

namespace {
constexpr unsigned char kMark = 0xFF;
}  // namespace

std::uint32_t Unmarker::take(unsigned char* bytes, std::uint32_t n, std::uint32_t& errors) {
  std::uint32_t out = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const unsigned char c = bytes[i];
    switch (held) {
      case 0:
        if (c == kMark)
          held = 1;
        else
          bytes[out++] = c;
        break;
      case 1:
        if (c == kMark) {
          bytes[out++] = kMark;
          held = 0;
        } else if (c == 0) {
          held = 2;
        } else {
          bytes[out++] = c;  // a lone 0xFF: dropped
          held = 0;
        }
        break;
      default:
        // The third byte of 0xFF 0x00 X: X itself is dropped, and an X of 0 is a break.
        errors |= kCeRxParity | kCeFrame | (c == 0 ? kCeBreak : 0u);
        held = 0;
        break;
    }
  }
  return out;
}

}  // namespace tavro

#endif
