// Tag address parsing and the read and write transactions.
#ifndef TAVRO_TRANSFER_TRANSFER_H
#define TAVRO_TRANSFER_TRANSFER_H

#include <cstdint>

#include "host/records.h"

namespace tavro {

inline constexpr int kMaxTagLength = 256;
inline constexpr int kAddressLimit = 7168;

std::uint16_t Parse(DriverRequest* request);
std::uint16_t SingleAddressParser(DriverRequest* request);  // function 3
std::uint16_t BlockAddressParser(DriverRequest* request);   // function 4

std::uint16_t SingleRead(DriverRequest* request);  // function 5
std::uint16_t BlockRead(DriverRequest* request);   // function 6
std::uint16_t DoRead(DriverRequest* request);
void BuildReadReq(DriverRequest* request);
std::uint16_t StoreReadData(DriverRequest* request, const std::uint8_t* data);

std::uint16_t SingleWrite(DriverRequest* request);  // function 7
std::uint16_t BlockWrite(DriverRequest* request);   // function 10
std::uint16_t DoWrite(DriverRequest* request);
std::uint16_t BuildWriteReq(DriverRequest* request);

}  // namespace tavro

#endif
