// Entry, dispatch and the lifecycle of a channel.
#ifndef TAVRO_DRIVER_KPX_H
#define TAVRO_DRIVER_KPX_H

#include <atomic>
#include <cstdint>

#include "core/channel.h"
#include "host/records.h"

#if defined(_WIN32)
#define TAVRO_EXPORT
#else
#define TAVRO_EXPORT __attribute__((visibility("default")))
#endif

extern "C" TAVRO_EXPORT int KpxMain(DriverRequest* request);

namespace tavro {

// Set by EndKpx, cleared by ColdStart; shared by every channel and so by the
// host's threads. While it is 1 the functions that would use a channel
// refuse (1), EndKpx and CloseCom still release the request's own channel,
// and every other call returns 0 and does nothing.
extern std::atomic<std::int32_t> endedFlag;

using Handler = std::uint16_t (*)(DriverRequest* request);
inline constexpr std::uint32_t kFunctionCount = 17;
extern const Handler functionTable[kFunctionCount];
// KpxMain's dispatch over table (kFunctionCount entries, null for empty ones).
int Dispatch(DriverRequest* request, const Handler* table);

extern const char kDisplayName[];
extern const char* const kBanner;  // 199 bytes and a NUL

// The host functions (the parsers, 3 and 4, are in transfer/).
std::uint16_t GetKpxInfo(DriverRequest* request);       // function 14
std::uint16_t ColdStart(DriverRequest* request);        // function 1
std::uint16_t EndKpx(DriverRequest* request);           // function 11
std::uint16_t WarmStart(DriverRequest* request);        // function 2
std::uint16_t SingleRead(DriverRequest* request);       // function 5
std::uint16_t BlockRead(DriverRequest* request);        // function 6
std::uint16_t SingleWrite(DriverRequest* request);      // function 7
std::uint16_t BlockWrite(DriverRequest* request);       // function 10
std::uint16_t CloseCom(DriverRequest* request);         // function 12
std::uint16_t ReOpenCom(DriverRequest* request);        // function 13
std::uint16_t ChangeKpxParams(DriverRequest* request);  // function 15

// The host's line record as the channel keeps it.
inline LineSettings LineSettingsOf(const PortParams& p) {
  return LineSettings{p.baudRate, p.dataBits, p.stopBits, p.parity};
}

// Initialisation file "TAVRO<n>.INT" in the current directory.
inline constexpr int kInitNameSize = 24;  // holds the name of any 32-bit device number
void* OpenInitFile(const char* base, char* nameBuffer, std::uint32_t deviceNumber);
void ReadInitFile(DriverRequest* request);

}  // namespace tavro

#endif
