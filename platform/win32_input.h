// Received bytes kept per handle, for the Win32 platform.
//
// Every ReadFile on a comm handle is a system call, however few bytes it
// asks for, and the driver reads a reply in several pieces: its header, then
// its data part, then (when the part was stuffed) the bytes that the stuffing
// pushed further. What has already arrived can be taken in one ReadFile and
// the following pieces served from memory.
//
// How much has arrived is known only from ClearCommError, and a read that
// asked for it first would pay a call to save one later at best: a header or
// a data part is read in one ReadFile anyway, so asking would cost two calls
// where one did, and would pay off only from the third piece of one reply on
// (a stuffed data part, a write's answer that is not an acknowledgement),
// which the most common exchange, a single read, seldom has. Reads
// therefore never ask. They use what the driver's own clearCommError calls
// (the flush before every request, the one after every write, the check for
// line errors after every reception with parity) and the drain's found
// waiting: those bytes stay in the device's queue until a read takes them,
// so a read that needs fewer than that takes all of them in its one
// ReadFile, which returns at once, and the next reads are served from the
// buffer. A read thus makes at most the one ReadFile it made unbuffered, and
// none while the buffer holds what it asks for.
//
// ClearCommError also clears the error flags in the device: what a call made
// for another reason (the drain) found is latched here until the next
// clearCommError reports it, which also counts the buffered bytes as waiting.
//
// Header only, with the system calls and the lock as parameters, so that the
// tests drive the table with a scripted device on any system. No lock is held
// across a system call: each handle's state is looked up again afterwards,
// and a handle closed meanwhile (its HANDLE value possibly given to a port
// opened since) is told apart by the number of its open.
#ifndef TAVRO_PLATFORM_WIN32_INPUT_H
#define TAVRO_PLATFORM_WIN32_INPUT_H

#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace tavro {

// A ReadFile that reads ahead takes at most this many bytes: the longest
// answer of a station, stuffed, fits twice.
inline constexpr std::uint32_t kReadAhead = 1024;

// The system calls the table makes. status: ClearCommError's error flags and
// count of bytes waiting; read: ReadFile under the handle's timeouts. Both
// return false when the call failed.
struct InputCalls {
  bool (*status)(PortHandle h, std::uint32_t* errors, std::uint32_t* waiting);
  bool (*read)(PortHandle h, void* into, std::uint32_t count, std::uint32_t* got);
};

// Lock: anything with lock() and unlock(). Slots: how many handles are
// buffered at once; a handle opened beyond that reads one to one.
template <class Lock, int Slots>
class InputTable {
 public:
  constexpr explicit InputTable(InputCalls calls) : calls_(calls) {}
  InputTable(const InputTable&) = delete;
  InputTable& operator=(const InputTable&) = delete;

  // A handle just opened (never 0). False when every slot is taken: the
  // handle then reads one to one, as a handle the table does not know.
  bool add(PortHandle h) {
    Hold hold(lock_);
    Entry* e = find(h);
    if (!e) e = find(0);
    if (!e) return false;
    *e = Entry{};
    e->handle = h;
    if (++opens_ == 0) ++opens_;  // 0 stands for no slot in read
    e->open = opens_;
    return true;
  }

  // A handle about to be closed: what it buffered and latched is dropped.
  void remove(PortHandle h) {
    Hold hold(lock_);
    if (Entry* e = find(h)) *e = Entry{};
  }

  // What a ClearCommError made elsewhere found: its error flags are latched
  // and its count of waiting bytes noted.
  void noteStatus(PortHandle h, std::uint32_t errors, std::uint32_t waiting) {
    Hold hold(lock_);
    if (Entry* e = find(h)) note(*e, errors, waiting);
  }

  // clearCommError: the flags latched since the last call and those the
  // device reports now; the bytes waiting in the device and in the buffer.
  bool clearError(PortHandle h, std::uint32_t* errors, std::uint32_t* inQueue) {
    std::uint32_t flags = 0;
    std::uint32_t waiting = 0;
    if (!calls_.status(h, &flags, &waiting)) return false;
    Hold hold(lock_);
    std::uint32_t buffered = 0;
    if (Entry* e = find(h)) {
      note(*e, flags, waiting);
      flags = e->errors;
      e->errors = 0;
      buffered = e->end - e->start;
    }
    if (errors) *errors = flags;
    if (inQueue) *inQueue = waiting + buffered;
    return true;
  }

  // readFile: buffered bytes first, then at most one ReadFile, of everything
  // known to be waiting (when that is more than the rest of the request and
  // fits the buffer) or of the rest, straight into the caller's buffer under
  // the handle's timeouts. A failed ReadFile after buffered bytes were taken
  // ends the read with those.
  bool read(PortHandle h, unsigned char* out, std::uint32_t count, std::uint32_t* got) {
    *got = 0;
    std::uint32_t n = 0;
    std::uint32_t ask = count;
    std::uint32_t open = 0;
    bool ahead = false;
    {
      Hold hold(lock_);
      Entry* e = find(h);
      if (e) {
        n = take(*e, out, count);
        if (n == count) {
          *got = n;
          return true;
        }
        const std::uint32_t rest = count - n;
        ahead = rest < e->waiting && rest <= kReadAhead;
        ask = ahead ? (e->waiting < kReadAhead ? e->waiting : kReadAhead) : rest;
        // What this read takes is no longer known to be waiting for others.
        e->waiting = e->waiting > ask ? e->waiting - ask : 0;
        ++e->readers;
        open = e->open;
      }
    }
    if (open == 0) return calls_.read(h, out, count, got);

    unsigned char block[kReadAhead];
    std::uint32_t r = 0;
    const bool ok = calls_.read(h, ahead ? block : out + n, ask, &r);
    if (!ok) r = 0;
    std::uint32_t used = r;
    if (ahead) {
      if (used > count - n) used = count - n;
      std::memcpy(out + n, block, used);
    }
    {
      Hold hold(lock_);
      Entry* e = find(h);
      if (e && e->open == open) {
        --e->readers;
        // A device that failed may have lost what it held.
        if (!ok) e->waiting = 0;
        if (r > used) keep(*e, block + used, r - used);
      }
    }
    if (!ok && n == 0) return false;
    *got = n + used;
    return true;
  }

 private:
  struct Entry {
    PortHandle handle = 0;   // 0: a free slot
    std::uint32_t open = 0;  // which open of the table this is (HANDLE values are reused)
    std::uint32_t errors = 0;
    // Bytes known to be in the device's queue: what the last ClearCommError
    // counted, less what reads have taken since. Bytes only leave the queue
    // through a read, so this never counts more than is there.
    std::uint32_t waiting = 0;
    std::uint32_t readers = 0;  // reads inside ReadFile
    // Bytes read ahead and not yet delivered: in[start, end).
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    unsigned char in[kReadAhead] = {};
  };

  class Hold {
   public:
    explicit Hold(Lock& lock) : lock_(lock) { lock_.lock(); }
    ~Hold() { lock_.unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    Lock& lock_;
  };

  // The slot of h (0: a free slot), or null. Call with the lock held.
  Entry* find(PortHandle h) {
    for (Entry& e : entries_)
      if (e.handle == h) return &e;
    return nullptr;
  }

  // Call with the lock held.
  static void note(Entry& e, std::uint32_t errors, std::uint32_t waiting) {
    e.errors |= errors;
    // A count taken while a read is inside ReadFile may include what that
    // read is taking: it tells nothing certain.
    e.waiting = e.readers == 0 ? waiting : 0;
  }

  // Moves up to count buffered bytes to out; returns how many. Call with the
  // lock held.
  static std::uint32_t take(Entry& e, unsigned char* out, std::uint32_t count) {
    std::uint32_t k = e.end - e.start;
    if (k > count) k = count;
    if (k == 0) return 0;
    std::memcpy(out, e.in + e.start, k);
    e.start += k;
    if (e.start == e.end) e.start = e.end = 0;
    return k;
  }

  // Buffers what a read took beyond its request. The buffer is empty unless
  // another read on the handle ran meanwhile; what does not fit then is lost,
  // and reported as input lost. Call with the lock held.
  static void keep(Entry& e, const unsigned char* bytes, std::uint32_t k) {
    if (e.start != 0) {
      std::memmove(e.in, e.in + e.start, e.end - e.start);
      e.end -= e.start;
      e.start = 0;
    }
    std::uint32_t room = kReadAhead - e.end;
    if (k > room) {
      e.errors |= kCeRxOver;
      k = room;
    }
    std::memcpy(e.in + e.end, bytes, k);
    e.end += k;
  }

  InputCalls calls_;
  Lock lock_{};
  std::uint32_t opens_ = 0;
  Entry entries_[Slots] = {};
};

}  // namespace tavro

#endif
