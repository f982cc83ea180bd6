// The channel that a host request names. For driver/ and transfer/, the two
// layers that see the host's records.
#ifndef TAVRO_CORE_REQUEST_H
#define TAVRO_CORE_REQUEST_H

#include "core/channel.h"
#include "host/records.h"

namespace tavro {

inline ChannelState* channelOf(const DriverRequest* request) {
  return static_cast<ChannelState*>(request->channelState);
}

}  // namespace tavro

#endif
