// KpxMain: the one way into the driver, and GetKpxInfo.
#include <array>
#include <cstring>

#include "driver/kpx.h"
#include "core/log.h"
#include "transfer/transfer.h"

namespace tavro {

std::atomic<std::int32_t> endedFlag{0};

const char kDisplayName[] = "Station Link";

namespace {

constexpr char kBannerText[] = "  TAVRO :  STATION LINK MASTER, PLC STATIONS 01 TO 15 (32 bit) ";
static_assert(sizeof kBannerText - 1 == 63);

// Backspace, line feed, then a double-line frame of code page 437 around the
// banner text: three lines of 65 bytes separated by line feeds.
constexpr std::array<char, 200> makeBanner() {
  std::array<char, 200> b{};
  std::size_t i = 0;
  auto put = [&](unsigned char c) { b[i++] = static_cast<char>(c); };
  put(0x08);
  put(0x0A);
  put(0xC9);
  for (int k = 0; k < 63; ++k) put(0xCD);
  put(0xBB);
  put(0x0A);
  put(0xBA);
  for (int k = 0; k < 63; ++k) put(static_cast<unsigned char>(kBannerText[k]));
  put(0xBA);
  put(0x0A);
  put(0xC8);
  for (int k = 0; k < 63; ++k) put(0xCD);
  put(0xBC);
  put(0x00);
  return b;
}

constexpr std::array<char, 200> kBannerBytes = makeBanner();
static_assert(kBannerBytes[198] == static_cast<char>(0xBC) && kBannerBytes[199] == 0);

}  // namespace

const char* const kBanner = kBannerBytes.data();

const Handler functionTable[kFunctionCount] = {
    nullptr,              // 0
    ColdStart,            // 1
    WarmStart,            // 2
    SingleAddressParser,  // 3
    BlockAddressParser,   // 4
    SingleRead,           // 5
    BlockRead,            // 6
    SingleWrite,          // 7
    nullptr,              // 8
    nullptr,              // 9
    BlockWrite,           // 10
    EndKpx,               // 11
    CloseCom,             // 12
    ReOpenCom,            // 13
    GetKpxInfo,           // 14
    ChangeKpxParams,      // 15
    nullptr,              // 16
};

std::uint16_t GetKpxInfo(DriverRequest* request) {
  auto* info = static_cast<DriverInfo*>(request->paramRecord);
  info->constant0 = 70;
  info->displayName = kDisplayName;
  info->banner = kBanner;
  info->stateSize = sizeof(ChannelState);
  info->constant16 = 4;
  info->defaultParams = PortParams{9600, 8, 0, 0};
  info->constant28 = 1;
  TAVRO_INFO("TAVRO> GetKpxInfo() exited");
  return 0;
}

namespace {

// While the driver is ended: what would use a channel is refused rather than
// reported done, and a channel can still be shut down.
int DispatchEnded(DriverRequest* request, const Handler* table) {
  switch (request->functionNumber) {
    case kpxWarmStart:
    case kpxSingleRead:
    case kpxBlockRead:
    case kpxSingleWrite:
    case kpxBlockWrite:
    case kpxReOpenCom:
    case kpxChangeKpxParams:
      return 1;
    case kpxEndKpx:
    case kpxCloseCom:
      return static_cast<int>(static_cast<unsigned>(table[request->functionNumber](request)));
    default:
      return 0;
  }
}

}  // namespace

// The dispatch of KpxMain over a given table of kFunctionCount entries.
int Dispatch(DriverRequest* request, const Handler* table) {
  const std::uint32_t fn = request->functionNumber;
  if (endedFlag.load() == 1 && fn != kpxColdStart) return DispatchEnded(request, table);
  if (fn >= kFunctionCount) {
    TAVRO_ALARM("TAVRO> KpxMain() Wrong function number %d", static_cast<int>(fn - 1));
    return 2;
  }
  Handler handler = table[fn];
  if (handler == nullptr) {
    TAVRO_ALARM("TAVRO> KpxMain() Function %d not supported in this KPX", static_cast<int>(fn - 1));
    return 2;
  }
  // The 16-bit code reaches the host widened without sign.
  return static_cast<int>(static_cast<unsigned>(handler(request)));
}

}  // namespace tavro

extern "C" TAVRO_EXPORT int KpxMain(DriverRequest* request) {
  return tavro::Dispatch(request, tavro::functionTable);
}
