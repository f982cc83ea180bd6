/*
 * Builds the station's frames byte by byte, apart from the driver's own frame code, so that tests
 * can check the driver against them. requestFrame and replyFrame take the checksum from frameSum
 * over the plain frame first, then stuff only what follows the five header bytes. replyDataAt
 * reads a reply's data back out of a byte stream, and damagedReply mangles a good reply at random.
 */
#include "tests/support/station_frames.h"

namespace tavro::test {

std::uint8_t frameSum(const Bytes& plain) {
  unsigned acc = 0;
  for (std::uint8_t x : plain) {
    // Rotates acc left by one within eight bits; acc is at most 0xFF here, so acc + x is at most
    // 0x1FE.
    acc = ((acc << 1) | (acc >> 7)) & 0xFF;
    acc += x;
    // Folds the carry back in: 0xFF + 0x01 = 0x100 becomes 0x01.
    if (acc > 0xFF) acc -= 0xFF;
  }
  return acc == 0x02 ? 0xFD : static_cast<std::uint8_t>(acc);
}

Bytes stuff(const Bytes& run) {
  Bytes out;
  for (std::uint8_t b : run) {
    out.push_back(b);
    if (b == 0x02) out.push_back(0x00);
  }
  return out;
}

Bytes requestFrame(std::uint8_t command, std::uint8_t station, std::uint8_t index, std::uint8_t count,
                   std::uint16_t address, const Bytes& data) {
  Bytes plain = {0x02, static_cast<std::uint8_t>(9 + data.size()), static_cast<std::uint8_t>(0x10 + station),
                 index, command, count, static_cast<std::uint8_t>(address >> 8),
                 static_cast<std::uint8_t>(address & 0xFF)};
  plain.insert(plain.end(), data.begin(), data.end());
  const std::uint8_t cs = frameSum(plain);
  // The header goes out plain; the checksum follows the stuffed run unstuffed, since frameSum
  // never yields 0x02.
  Bytes out(plain.begin(), plain.begin() + 5);
  const Bytes run = stuff(Bytes(plain.begin() + 5, plain.end()));
  out.insert(out.end(), run.begin(), run.end());
  out.push_back(cs);
  return out;
}

Bytes readRequest(std::uint8_t station, std::uint8_t index, std::uint8_t count, std::uint16_t address) {
  return requestFrame(kReadCommand, station, index, count, address);
}

Bytes writeRequest(std::uint8_t station, std::uint8_t index, std::uint8_t count, std::uint16_t address,
                   const Bytes& data) {
  return requestFrame(kWriteCommand, station, index, count, address, data);
}

Bytes resetRequest(std::uint8_t station) {
  // No stuffed part: the checksum covers exactly the bytes that go on the line.
  Bytes frame = {0x02, 0x07, static_cast<std::uint8_t>(0x10 + station), 0x40, 0x1B, 0x52};
  frame.push_back(frameSum(frame));
  return frame;
}

Bytes replyFrame(std::uint8_t index, const Bytes& data, std::uint8_t lengthByte) {
  Bytes plain = {0x02, lengthByte ? lengthByte : static_cast<std::uint8_t>(6 + data.size()), 0x10, index, 0x80};
  plain.insert(plain.end(), data.begin(), data.end());
  const std::uint8_t cs = frameSum(plain);
  Bytes out(plain.begin(), plain.begin() + 5);
  // Unlike a request, the checksum is stuffed with the data, which changes nothing because it is
  // never 0x02.
  Bytes tail(data);
  tail.push_back(cs);
  const Bytes run = stuff(tail);
  out.insert(out.end(), run.begin(), run.end());
  return out;
}

std::optional<Bytes> replyDataAt(const Bytes& s, std::size_t at, std::size_t needed) {
  if (at + 5 > s.size()) return std::nullopt;
  if (s[at] != 0x02 || s[at + 2] != 0x10 || s[at + 4] != 0x80) return std::nullopt;
  // The index's top two bits must be 01.
  if (s[at + 1] < 5 || (s[at + 3] & 0xC0) != 0x40) return std::nullopt;
  // The length minus 5 must cover the wanted data and the checksum: a length of 7 allows at most
  // one byte. The checksum itself is not checked.
  if (static_cast<std::size_t>(s[at + 1] - 5) < needed + 1) return std::nullopt;
  Bytes data;
  for (std::size_t i = at + 5; data.size() < needed; ++i) {
    if (i >= s.size()) return std::nullopt;
    data.push_back(s[i]);
    // A 0x02 counts only when followed by its 0x00, which is skipped.
    if (s[i] == 0x02) {
      if (i + 1 >= s.size() || s[i + 1] != 0x00) return std::nullopt;
      ++i;
    }
  }
  return data;
}

Bytes repeat(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes damagedReply(std::mt19937& rng, Bytes r) {
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // 0x02 about one time in five, to provoke stuffing and false frame starts.
  auto byte = [&rng]() { return static_cast<std::uint8_t>(rng() % 5 == 0 ? 0x02 : rng() & 0xFF); };
  // Cases 0 and 1 leave the reply as it is, so about one draw in six is unharmed.
  switch (pick(12)) {
    case 0:
    case 1:
      break;  // as it should be
    case 2:
      if (!r.empty()) r[pick(r.size())] = byte();
      break;
    case 3:
      // Keeps 0 to size bytes, so the reply may also stay whole.
      r.resize(pick(r.size() + 1));
      break;
    case 4:
      r.insert(r.begin() + static_cast<long>(pick(r.size() + 1)), byte());
      break;
    case 5:
      if (!r.empty()) r.erase(r.begin() + static_cast<long>(pick(r.size())));
      break;
    case 6:
      // Either any byte (one in three) or the true length moved by -2 to +2.
      if (r.size() > 1) r[1] = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() & 0xFF : r[1] + pick(5) - 2);
      break;
    case 7: {
      static const std::uint8_t indexes[] = {0xC1, 0xC5, 0x85, 0x00, 0x7F, 0x40};
      if (r.size() > 3) r[3] = rng() % 2 ? indexes[pick(6)] : static_cast<std::uint8_t>(rng());
      break;
    }
    case 8: {
      r.resize(pick(24));
      for (auto& b : r) b = byte();
      break;
    }
    case 9:
      r.clear();  // silence
      break;
    case 10:
      r.insert(r.end(), r.begin(), r.end());  // the same reply twice
      break;
    case 11:
      // A bare 0x02 after the header, with no 0x00 after it.
      if (r.size() > 5) r.insert(r.begin() + static_cast<long>(5 + pick(r.size() - 5)), 0x02);
      break;
  }
  return r;
}

}  // namespace tavro::test
