// The Win32 platform's input buffers (platform/win32_input.h), driven with a
// scripted device: which ClearCommError and ReadFile calls each operation
// makes, that bytes come out in the order they arrived, that error flags
// cleared in the device are still reported, and that no call is made with
// the table's lock held.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/win32_input.h"

namespace tavro {
namespace {

thread_local bool holdingLock = false;

// The table's lock, telling the device whether the calling thread holds it.
class CheckedLock {
 public:
  void lock() {
    mutex_.lock();
    holdingLock = true;
  }
  void unlock() {
    holdingLock = false;
    mutex_.unlock();
  }

 private:
  std::mutex mutex_;
};

// One comm handle's device: its input queue, its error flags, the calls made.
struct Device {
  std::deque<unsigned char> queue;
  std::uint32_t errors = 0;
  unsigned char arriving = 0;  // the value of the next byte to arrive
  int statusCalls = 0;
  std::vector<std::uint32_t> reads;  // the count of every ReadFile
  bool failStatus = false;
  bool failRead = false;
  std::function<void()> duringRead;  // runs inside the next ReadFile

  void arrive(std::uint32_t n) {
    while (n-- > 0) queue.push_back(arriving++);
  }
  int calls() const { return statusCalls + static_cast<int>(reads.size()); }
};

std::map<PortHandle, Device> devices;

bool fakeStatus(PortHandle h, std::uint32_t* errors, std::uint32_t* waiting) {
  EXPECT_FALSE(holdingLock) << "ClearCommError with the table locked";
  Device& d = devices[h];
  ++d.statusCalls;
  if (d.failStatus) return false;
  *errors = d.errors;
  d.errors = 0;
  *waiting = static_cast<std::uint32_t>(d.queue.size());
  return true;
}

// Returns what is there, up to count: the timeouts are never waited out.
bool fakeRead(PortHandle h, void* into, std::uint32_t count, std::uint32_t* got) {
  EXPECT_FALSE(holdingLock) << "ReadFile with the table locked";
  Device& d = devices[h];
  d.reads.push_back(count);
  if (d.duringRead) {
    auto hook = std::move(d.duringRead);
    d.duringRead = nullptr;
    hook();
  }
  *got = 0;
  if (d.failRead) return false;
  auto* out = static_cast<unsigned char*>(into);
  while (*got < count && !d.queue.empty()) {
    out[(*got)++] = d.queue.front();
    d.queue.pop_front();
  }
  return true;
}

constexpr PortHandle kPort = 0x1C4;
constexpr PortHandle kOther = 0x2A8;
constexpr int kSlots = 4;

class InputTableTest : public ::testing::Test {
 protected:
  InputTableTest() { devices.clear(); }
  ~InputTableTest() override { devices.clear(); }

  // Reads count bytes from h; checks that they continue what h delivered
  // before, and returns how many came.
  std::uint32_t read(PortHandle h, std::uint32_t count, bool expectOk = true) {
    std::vector<unsigned char> buffer(count + 1);
    std::uint32_t got = 0;
    EXPECT_EQ(table.read(h, buffer.data(), count, &got), expectOk);
    EXPECT_LE(got, count);
    for (std::uint32_t i = 0; i < got; ++i)
      EXPECT_EQ(buffer[i], delivered[h]++) << "byte " << i << " of a read of " << count;
    return got;
  }

  std::uint32_t inQueue(PortHandle h, std::uint32_t* errors = nullptr) {
    std::uint32_t waiting = ~0u;
    EXPECT_TRUE(table.clearError(h, errors, &waiting));
    return waiting;
  }

  InputTable<CheckedLock, kSlots> table{InputCalls{fakeStatus, fakeRead}};
  std::map<PortHandle, unsigned char> delivered;
};

// Reads never call ClearCommError, and each makes one ReadFile: of the rest
// of its request, or of everything a clearCommError counted when that is
// more and fits the buffer. A read ahead never asks for more than is there,
// so it never waits.
TEST_F(InputTableTest, AReadMakesOneReadFileOfTheRestOrOfWhatIsKnownToWait) {
  struct Case {
    const char* what;
    std::uint32_t arrived;
    bool counted;  // a clearCommError ran after the bytes arrived
    std::uint32_t count;
    std::uint32_t asked;  // the ReadFile's count
    std::uint32_t got;
  };
  const Case cases[] = {
      {"nothing counted: the request alone", 12, false, 5, 5, 5},
      {"more counted than asked: all of it", 12, true, 5, 12, 5},
      {"one byte asked, more counted", 12, true, 1, 12, 1},
      {"exactly what was counted", 12, true, 12, 12, 12},
      {"more than was counted: the request, under the timeouts", 12, true, 20, 20, 12},
      {"nothing waiting", 0, true, 5, 5, 0},
      {"a flood: at most one buffer", 3000, true, 512, kReadAhead, 512},
      {"a request larger than the buffer", 3000, true, 2000, 2000, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    devices.clear();
    delivered.clear();
    ASSERT_TRUE(table.add(kPort));
    Device& d = devices[kPort];
    d.arrive(c.arrived);
    if (c.counted) {
      EXPECT_EQ(inQueue(kPort), c.arrived);
    }
    const int before = d.statusCalls;
    EXPECT_EQ(read(kPort, c.count), c.got);
    EXPECT_EQ(d.statusCalls, before);
    EXPECT_EQ(d.reads, std::vector<std::uint32_t>{c.asked});
    // Whatever was taken and not delivered is still counted as waiting.
    EXPECT_EQ(inQueue(kPort), c.arrived - c.got);
    table.remove(kPort);
  }
}

// What was read ahead serves the next reads without a call; a read that
// needs more than the buffer holds takes the buffer and reads the rest.
TEST_F(InputTableTest, BufferedBytesServeTheNextReadsInOrder) {
  ASSERT_TRUE(table.add(kPort));
  Device& d = devices[kPort];
  d.arrive(20);
  EXPECT_EQ(inQueue(kPort), 20u);
  const int counted = d.calls();
  EXPECT_EQ(read(kPort, 5), 5u);  // a header
  EXPECT_EQ(d.calls(), counted + 1);
  EXPECT_EQ(read(kPort, 9), 9u);  // its data part
  EXPECT_EQ(read(kPort, 1), 1u);  // a byte the stuffing pushed further
  EXPECT_EQ(d.calls(), counted + 1);
  d.arrive(4);
  EXPECT_EQ(read(kPort, 8), 8u);  // 5 buffered, 3 read
  EXPECT_EQ(d.reads.back(), 3u);
  EXPECT_EQ(d.calls(), counted + 2);
  EXPECT_EQ(inQueue(kPort), 1u);
}

// The driver's flush: clearCommError for the count, then 512-byte reads
// until one comes back short. Everything is discarded, with no more
// ReadFile calls than one per block.
TEST_F(InputTableTest, AFlushDiscardsEverythingWithAtMostOneReadFilePerBlock) {
  struct Case {
    std::uint32_t waiting;
    std::vector<std::uint32_t> asked;
  };
  const Case cases[] = {
      {100, {512}},
      {512, {512, 512}},
      {1500, {1024, 512}},
      {3000, {1024, 1024, 952, 72}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waiting);
    devices.clear();
    delivered.clear();
    ASSERT_TRUE(table.add(kPort));
    Device& d = devices[kPort];
    d.arrive(c.waiting);
    ASSERT_EQ(inQueue(kPort), c.waiting);
    std::uint32_t discarded = 0;
    int reads = 0;
    for (;;) {
      ++reads;
      const std::uint32_t got = read(kPort, 512);
      discarded += got;
      if (got != 512) break;
    }
    EXPECT_EQ(discarded, c.waiting);
    EXPECT_EQ(d.reads, c.asked);
    EXPECT_LE(d.reads.size(), static_cast<std::size_t>(reads));
    EXPECT_EQ(inQueue(kPort), 0u);
    table.remove(kPort);
  }
}

// ClearCommError clears the device's flags: those a drain's call found are
// reported by the next clearCommError, once, with the device's new ones,
// even when that call is made with no room for them.
TEST_F(InputTableTest, ErrorFlagsAreReportedOnceWhoeverClearedThem) {
  ASSERT_TRUE(table.add(kPort));
  Device& d = devices[kPort];
  table.noteStatus(kPort, kCeOverrun, 0);
  d.errors = kCeRxParity;
  std::uint32_t errors = 0;
  inQueue(kPort, &errors);
  EXPECT_EQ(errors, kCeOverrun | kCeRxParity);
  inQueue(kPort, &errors);
  EXPECT_EQ(errors, 0u);

  // A failed call keeps what is latched.
  table.noteStatus(kPort, kCeFrame, 0);
  d.failStatus = true;
  EXPECT_FALSE(table.clearError(kPort, &errors, nullptr));
  d.failStatus = false;
  inQueue(kPort, &errors);
  EXPECT_EQ(errors, kCeFrame);

  // A call that asks for nothing clears them all the same.
  table.noteStatus(kPort, kCeBreak, 0);
  EXPECT_TRUE(table.clearError(kPort, nullptr, nullptr));
  inQueue(kPort, &errors);
  EXPECT_EQ(errors, 0u);
}

// The drain's count of waiting bytes serves reads as a clearCommError's does.
TEST_F(InputTableTest, TheDrainsCountServesReads) {
  ASSERT_TRUE(table.add(kPort));
  Device& d = devices[kPort];
  d.arrive(10);
  table.noteStatus(kPort, 0, 10);
  EXPECT_EQ(read(kPort, 1), 1u);
  EXPECT_EQ(read(kPort, 9), 9u);
  EXPECT_EQ(d.reads, std::vector<std::uint32_t>{10});
}

// Closing drops what the handle buffered and latched; the system may give
// the same value to the next port opened, which starts empty. A handle the
// table does not hold (closed, or opened with every slot taken) reads one to
// one.
TEST_F(InputTableTest, ClosingDropsTheBufferAndAFullTableReadsOneToOne) {
  ASSERT_TRUE(table.add(kPort));
  Device& d = devices[kPort];
  d.arrive(10);
  EXPECT_EQ(inQueue(kPort), 10u);
  EXPECT_EQ(read(kPort, 2), 2u);
  table.noteStatus(kPort, kCeFrame, 0);
  table.remove(kPort);

  ASSERT_TRUE(table.add(kPort));
  std::uint32_t errors = ~0u;
  EXPECT_EQ(inQueue(kPort, &errors), 0u);
  EXPECT_EQ(errors, 0u);
  d.arrive(6);
  delivered[kPort] = 10;  // the 8 bytes read ahead are gone
  EXPECT_EQ(inQueue(kPort), 6u);
  EXPECT_EQ(read(kPort, 6), 6u);
  table.remove(kPort);

  for (PortHandle h = 0x1000; h < 0x1000 + 4 * kSlots; h += 4) ASSERT_TRUE(table.add(h));
  EXPECT_FALSE(table.add(kOther));
  for (PortHandle h : {kPort, kOther}) {
    Device& o = devices[h];
    o.reads.clear();
    o.arrive(10);
    EXPECT_EQ(inQueue(h), 10u);
    EXPECT_EQ(read(h, 1), 1u);
    EXPECT_EQ(read(h, 1), 1u);
    EXPECT_EQ(o.reads, (std::vector<std::uint32_t>{1, 1}));
  }
}

// A failed ReadFile fails a read that has nothing, ends one that has
// buffered bytes with those, and makes the count taken before worthless.
TEST_F(InputTableTest, AFailedReadFile) {
  ASSERT_TRUE(table.add(kPort));
  Device& d = devices[kPort];
  d.arrive(10);
  EXPECT_EQ(inQueue(kPort), 10u);
  EXPECT_EQ(read(kPort, 4), 4u);  // reads 10 ahead
  d.failRead = true;
  EXPECT_EQ(read(kPort, 8), 6u);
  EXPECT_EQ(read(kPort, 8, false), 0u);

  d.failRead = false;
  d.arrive(3000);
  EXPECT_EQ(inQueue(kPort), 3000u);
  d.failRead = true;
  EXPECT_EQ(read(kPort, 2000, false), 0u);
  d.failRead = false;
  EXPECT_EQ(read(kPort, 5), 5u);
  EXPECT_EQ(d.reads.back(), 5u);
}

// Another thread's calls may run while a read is inside ReadFile: a count
// taken then is not trusted, and a handle closed then (its value given to a
// port opened since) gets nothing of what the read took ahead.
TEST_F(InputTableTest, CallsDuringAReadFile) {
  ASSERT_TRUE(table.add(kPort));
  Device& d = devices[kPort];
  d.arrive(10);
  EXPECT_EQ(inQueue(kPort), 10u);
  d.duringRead = [&] { EXPECT_EQ(inQueue(kPort), 10u); };
  EXPECT_EQ(read(kPort, 2), 2u);
  d.arrive(5);
  EXPECT_EQ(read(kPort, 13), 13u);  // 8 buffered, then the rest alone
  EXPECT_EQ(d.reads.back(), 5u);

  d.arrive(10);
  EXPECT_EQ(inQueue(kPort), 10u);
  d.duringRead = [&] {
    table.remove(kPort);
    ASSERT_TRUE(table.add(kPort));
  };
  EXPECT_EQ(read(kPort, 2), 2u);
  EXPECT_EQ(inQueue(kPort), 0u);
}

}  // namespace
}  // namespace tavro
