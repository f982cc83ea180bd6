// Frame transmission and reception, reply checking and station reset.
#ifndef TAVRO_LINK_LINK_H
#define TAVRO_LINK_LINK_H

#include <cstdint>

#include "driver/channel.h"
#include "host/records.h"

namespace tavro {

inline constexpr std::uint8_t kFixedMode = 0x00;
inline constexpr std::uint8_t kStuffedMode = 0xFF;
inline constexpr std::uint32_t kRtsHoldMs = 15;

std::uint16_t Send(ChannelState* channel);
void WaitIfg(ChannelState* channel);
std::uint16_t ReceiveRaw(DriverRequest* request, std::uint8_t mode);
std::uint16_t Receive(DriverRequest* request, std::uint8_t mode);

// phase 0: judge the reply header in rxBuf. Codes: 0 good, 1 malformed or not
// an index, 2 ninth mismatch since the last exact match, 3 PLC error.
std::uint16_t CheckReply(DriverRequest* request, std::uint16_t phase);

std::uint16_t ResetSlave(DriverRequest* request, std::uint8_t station);
std::uint16_t WarmStart(DriverRequest* request);  // function 2

}  // namespace tavro

#endif
