// Bytes received with an error, as a terminal marks them.
//
// With parity checking on (INPCK) and marking (PARMRK), the line discipline
// delivers a byte received with a parity or framing error as 0xFF 0x00 X, a
// break as 0xFF 0x00 0x00, and a genuine 0xFF as 0xFF 0xFF. The POSIX
// platform turns that back into what a Win32 comm handle gives: the genuine
// bytes, with the errors reported by clearCommError. read() may end inside a
// marking sequence, so the unfinished part is kept for the next bytes.
// Defined in posix_marks.cpp.
#ifndef TAVRO_PLATFORM_POSIX_MARKS_H
#define TAVRO_PLATFORM_POSIX_MARKS_H

#include <cstdint>

namespace tavro {

struct Unmarker {
  // Bytes of an unfinished marking sequence seen so far: 0, 1 (0xFF) or
  // 2 (0xFF 0x00).
  std::uint8_t held = 0;

  // Unmarks n bytes in place: the genuine ones are moved to the front and
  // counted in the result (never more than n); a marked byte is dropped and
  // kCeRxParity | kCeFrame is added to errors (the terminal does not tell
  // which of the two), with kCeBreak when the byte is 0. A 0xFF followed by
  // anything else cannot come from a marking terminal (only from bytes that
  // were queued before marking was switched on): it is dropped.
  std::uint32_t take(unsigned char* bytes, std::uint32_t n, std::uint32_t& errors);
};

}  // namespace tavro

#endif
