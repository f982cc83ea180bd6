// Records at the boundary between a SCADA host and the TAVRO driver.
//
// The host allocates every record, fills it and passes it through
// KpxMain(DriverRequest*). The layouts are fixed: with 4-byte pointers (the
// 32-bit Windows build) every offset below is checked at compile time. With
// wider pointers the same fields keep their order and widths with natural
// alignment, and every unused gap keeps its width in bytes.
//
// This header is plain C-compatible C++ and is installed for host authors.
#ifndef TAVRO_HOST_RECORDS_H
#define TAVRO_HOST_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Host function numbers (DriverRequest.functionNumber).
enum KpxFunction {
  kpxColdStart = 1,
  kpxWarmStart = 2,
  kpxSingleAddressParser = 3,
  kpxBlockAddressParser = 4,
  kpxSingleRead = 5,
  kpxBlockRead = 6,
  kpxSingleWrite = 7,
  kpxBlockWrite = 10,
  kpxEndKpx = 11,
  kpxCloseCom = 12,
  kpxReOpenCom = 13,
  kpxGetKpxInfo = 14,
  kpxChangeKpxParams = 15
};

// Line settings. The stop-bits code is 0 = one, 1 = one and a half, 2 = two;
// the parity code is 0 = none, 1 = odd, 2 = even, 3 = mark, 4 = space.
typedef struct PortParams {
  uint16_t baudRate;
  uint16_t dataBits;
  uint16_t stopBits;
  uint16_t parity;
} PortParams;

// Every call of KpxMain carries one of these.
typedef struct DriverRequest {
  void* channelState;       // the channel's state block (size from GetKpxInfo)
  uint32_t functionNumber;  // 0..16
  uint32_t deviceNumber;    // selects the initialisation file at ColdStart
  uint8_t reserved12[4];    // never touched by the driver
  void* paramRecord;        // the function's parameter record
} DriverRequest;

// Filled by GetKpxInfo (function 14).
typedef struct DriverInfo {
  uint32_t constant0;       // 70
  const char* displayName;  // "Station Link"
  const char* banner;       // 199-byte code page 437 frame
  uint32_t stateSize;       // bytes to allocate per channel
  uint32_t constant16;      // 4
  PortParams defaultParams; // 9600, 8, 0, 0
  uint32_t constant28;      // 1
} DriverInfo;

// The host's device record, parameter of ColdStart (function 1).
typedef struct Vfd {
  char portName[12];  // NUL-terminated, at most 11 characters
  uint32_t ComOn;     // not 0: open the port
  uint32_t timeout;   // reply timeout in units of 10 ms
  PortParams portParams;
} Vfd;

// Parameter of ChangeKpxParams (function 15).
typedef struct PortChange {
  char portName[12];      // always taken
  uint32_t timeout;       // 0 and 0xFFFFFFFF keep the current timeout
  PortParams portParams;  // a baud rate of 0 keeps all four settings
} PortChange;

// Parameter of WarmStart (function 2): only the first byte is read.
typedef struct WarmStartRecord {
  uint8_t station;
} WarmStartRecord;

// Parameter of SingleAddressParser and BlockAddressParser (functions 3, 4).
typedef struct TagAddress {
  const char* addressString;  // in: e.g. "01W0100F"
  uint8_t reserved4[4];
  int32_t tagType;    // in: 0-2 analog, 3-5 LONG, 6 DIGITAL, 7 STRING
  int32_t blockSize;  // in: values in a block (bytes for B, words for W)
  uint32_t station;   // out: 1..15
  int32_t memType;    // out: 'B' (0x42) or 'W' (0x57)
  int32_t address;    // out: byte address (B) or word address (W)
  int32_t bit;        // out: bit number, or -1
  uint32_t width;     // out: 8, 16, or 1 for a bit
} TagAddress;

// Parameter of SingleRead, BlockRead, SingleWrite and BlockWrite.
// A single value is an unsigned 16-bit number at data + 2; a block starts at
// data + 0 (bytes, or 16-bit words in the host's byte order).
typedef struct GateRecord {
  const char* name;  // used in messages only
  uint8_t reserved4[4];
  uint32_t station;  // 1..15
  int32_t memType;   // 'B' or 'W'
  uint32_t address;  // byte address (B) or word address (W)
  int32_t bit;       // bit number, or -1
  uint8_t reserved24[8];
  uint8_t count;  // values to transfer: 1 for a single gate
  uint8_t reserved33[7];
  uint8_t* data;  // the gate's data area
} GateRecord;

#define TAVRO_TAG_STRING 7
#define TAVRO_TAG_DIGITAL 6

// The driver's one export.
typedef int (*KpxMainFn)(DriverRequest* request);

#ifdef __cplusplus
}  // extern "C"
#endif

#if defined(__cplusplus) && UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(PortParams) == 8);
static_assert(offsetof(DriverRequest, channelState) == 0);
static_assert(offsetof(DriverRequest, functionNumber) == 4);
static_assert(offsetof(DriverRequest, deviceNumber) == 8);
static_assert(offsetof(DriverRequest, paramRecord) == 16);
static_assert(offsetof(DriverInfo, displayName) == 4);
static_assert(offsetof(DriverInfo, banner) == 8);
static_assert(offsetof(DriverInfo, stateSize) == 12);
static_assert(offsetof(DriverInfo, constant16) == 16);
static_assert(offsetof(DriverInfo, defaultParams) == 20);
static_assert(offsetof(DriverInfo, constant28) == 28);
static_assert(sizeof(DriverInfo) == 32);
static_assert(offsetof(TagAddress, tagType) == 8);
static_assert(offsetof(TagAddress, blockSize) == 12);
static_assert(offsetof(TagAddress, station) == 16);
static_assert(offsetof(TagAddress, memType) == 20);
static_assert(offsetof(TagAddress, address) == 24);
static_assert(offsetof(TagAddress, bit) == 28);
static_assert(offsetof(TagAddress, width) == 32);
static_assert(offsetof(GateRecord, station) == 8);
static_assert(offsetof(GateRecord, memType) == 12);
static_assert(offsetof(GateRecord, address) == 16);
static_assert(offsetof(GateRecord, bit) == 20);
static_assert(offsetof(GateRecord, count) == 32);
static_assert(offsetof(GateRecord, data) == 40);
#endif
#if defined(__cplusplus)
// No pointers in these: the same on every build.
static_assert(offsetof(Vfd, ComOn) == 12 && offsetof(Vfd, timeout) == 16 &&
              offsetof(Vfd, portParams) == 20 && sizeof(Vfd) == 28);
static_assert(offsetof(PortChange, timeout) == 12 && offsetof(PortChange, portParams) == 16 &&
              sizeof(PortChange) == 24);
#endif

#endif
