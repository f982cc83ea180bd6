/*
 * Turns decoded request frames and replies seen on the simulated line into one-line text traces,
 * each ending with the raw bytes in hex. DescribeRequest adds each field only once the frame's
 * logical bytes reach it, so a cut-off frame still prints what arrived. After the fields come the
 * checksum verdict for complete frames and, last, why a frame was ignored. DescribeReply prints
 * the reply kind or "no answer", then any fault that was applied or did not apply. Both build
 * their hex from HexBytes.
 */
#include "trace.h"

#include <cstdio>

namespace plcsim {

std::string HexBytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    // The space goes before every byte but the first, so an empty span gives an empty string and
    // there is never a trailing space.
    if (!out.empty()) out += ' ';
    out += Hex2(b);
  }
  return out;
}

std::string DescribeRequest(const RequestFrame& f) {
  if (f.status == FrameStatus::kNoise) {
    return "junk " + std::to_string(f.raw.size()) + " bytes | " + HexBytes(f.raw);
  }
  const std::size_t have = f.logical.size();
  std::string out;
  if (have >= 3) {
    // A station of 0 is shown as the raw station byte instead of a number.
    out += f.station != 0 ? "st " + std::to_string(f.station) : "st byte " + Hex2(f.stationByte);
  } else {
    out += "st ?";
  }
  if (have >= 5) {
    switch (f.command) {
      case static_cast<std::uint8_t>(Command::kReset):
        out += " reset";
        break;
      case static_cast<std::uint8_t>(Command::kRead):
        out += " idx " + Hex2(f.index) + " read";
        break;
      case static_cast<std::uint8_t>(Command::kWrite):
        out += " idx " + Hex2(f.index) + " write";
        break;
      default:
        out += " idx " + Hex2(f.index) + " cmd " + Hex2(f.command);
        break;
    }
    // Address and count are printed only for read and write, and only once 8 logical bytes are
    // present.
    bool transfer = f.command == static_cast<std::uint8_t>(Command::kRead) ||
                    f.command == static_cast<std::uint8_t>(Command::kWrite);
    if (transfer && have >= 8) {
      char buf[48];
      std::snprintf(buf, sizeof buf, " addr 0x%04X (%u) count %u", f.address, f.address, f.count);
      out += buf;
      if (f.command == static_cast<std::uint8_t>(Command::kWrite) && !f.data.empty()) {
        out += " data " + HexBytes(f.data);
      }
    }
  }
  if (f.complete) {
    out += " cs " + Hex2(f.checksum);
    out +=
        f.checksum == f.expectedChecksum ? " ok" : " BAD (want " + Hex2(f.expectedChecksum) + ")";
  }
  if (f.status != FrameStatus::kAccepted) {
    out += " -> ignored: ";
    out += FrameStatusName(f.status);
    // A bad-length frame also shows the length value it carried.
    if (f.status == FrameStatus::kBadLength) out += " " + std::to_string(f.length);
  }
  out += " | " + HexBytes(f.raw);
  return out;
}

std::string DescribeReply(const Reply& r, int station) {
  std::string out = "st " + std::to_string(station);
  // An empty byte list counts as no answer, whatever kind the reply holds.
  if (r.bytes.empty()) {
    out += " no answer";
  } else {
    switch (r.kind) {
      case ReplyKind::kResetReply:
        out += " reset-reply " + Hex2(r.code);
        break;
      case ReplyKind::kReadReply:
        out += " read-reply idx " + Hex2(r.code) + " count " + std::to_string(r.data.size());
        if (!r.data.empty()) out += " data " + HexBytes(r.data);
        break;
      case ReplyKind::kWriteReply:
        out += " write-reply idx " + Hex2(r.code);
        break;
      case ReplyKind::kAckByte:
        out += " ack";
        break;
      case ReplyKind::kPlcError:
        out += " plc-error " + Hex2(r.code);
        break;
    }
  }
  if (r.fault) {
    out += " fault ";
    out += FaultName(*r.fault);
    if (!r.faultDetail.empty()) out += " (" + r.faultDetail + ")";
  }
  // A fault that was set but did not take effect on this reply is still named, in parentheses.
  if (r.faultSkipped) {
    out += " (fault ";
    out += FaultName(*r.faultSkipped);
    out += " does not apply)";
  }
  if (!r.bytes.empty()) out += " | " + HexBytes(r.bytes);
  return out;
}

}  // namespace plcsim
