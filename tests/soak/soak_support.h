// Helpers of the long-running tests: the driver's messages, the time its
// platform calls take, and the process's resources.
#ifndef TAVRO_TESTS_SOAK_SOAK_SUPPORT_H
#define TAVRO_TESTS_SOAK_SOAK_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavro::soak {

// ---- Messages ------------------------------------------------------------------
// Every err() message goes into a fixed log that is emptied per transaction,
// so that a long run keeps no growing record of its own.
struct Captured {
  int cls = 0;
  std::string text;
};

void InstallMessageLog();
void RemoveMessageLog();
void ClearMessages();
std::size_t MessageCount();
const Captured& MessageAt(std::size_t i);
// Messages that did not fit the log since the last clear.
std::size_t MessagesDropped();
// All messages since the last clear, one per line, for failure reports.
std::string DumpMessages();

// ---- Platform calls ----------------------------------------------------------
// The operating system's platform table with every call passed through
// unchanged, and the blocking calls timed: each read against the read
// timeout in force on its handle.
struct CallTimes {
  std::uint32_t reads = 0;
  std::uint32_t writes = 0;
  std::uint32_t sleeps = 0;
  double readAllowedMs = 0;        // sum of the read timeouts in force
  double sleptMs = 0;              // sum of the sleeps asked for
  double worstReadOvershootMs = 0; // longest read beyond its timeout
  double worstWriteMs = 0;
  std::uint32_t unboundedReads = 0;  // reads with no total timeout in force
  std::uint32_t longestTimeoutMs = 0;
};

// Installs the timed table for the driver and zeroes the figures.
void InstallTimedPlatform();
void RemoveTimedPlatform();
// The figures since the last call, then zeroed.
CallTimes TakeCallTimes();

// ---- Resources -----------------------------------------------------------------
std::size_t OpenDescriptors();  // entries of /proc/self/fd
std::size_t HeapInUse();        // bytes allocated and not yet freed (mallinfo2)
std::size_t ResidentKb();       // resident set size

// True when built with AddressSanitizer, whose allocator keeps freed memory
// in quarantine: resident size and heap figures then say nothing.
bool UnderAddressSanitizer();

}  // namespace tavro::soak

#endif
