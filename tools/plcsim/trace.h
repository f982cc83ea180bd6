// plcsim trace: one line of text for each frame the line carried, without
// timestamp and direction (the executable adds those).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sim_core.h"

namespace plcsim {

std::string DescribeRequest(const RequestFrame& frame);
std::string DescribeReply(const Reply& reply, int station);
// "02 07 11": bytes as two hex digits each, one space between.
std::string HexBytes(std::span<const std::uint8_t> bytes);

}  // namespace plcsim
