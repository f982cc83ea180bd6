// One serial line of the gateway: its transactions run one at a time on a
// thread of their own (the driver blocks its caller for the whole exchange),
// in the order of a bounded queue where writes go ahead of reads and reads
// ahead of the tag poller's reads.
#ifndef TAVRO_TOOLS_GATEWAY_LINE_H
#define TAVRO_TOOLS_GATEWAY_LINE_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "modbus_map.h"

namespace gateway {

// What runs the transactions: the driver's channel, or a test's station.
class LineDriver {
 public:
  virtual ~LineDriver() = default;
  // On the line's thread, before its first transaction and after its last.
  virtual void Begin() {}
  virtual void End() {}
  // Runs one transaction: the driver's code (0 done, 1 refused, 2 failed)
  // and, for a read, the words or bytes read.
  virtual OpResult Run(const Op& op) = 0;
};

class Line {
 public:
  enum class Priority { kWrite, kRead, kPoll };
  // Called on the line's thread with one result per transaction that ran: a
  // job stops at its first transaction that did not succeed (what a write
  // wrote before it stays written). A job that never ran (the line was
  // stopped first) gets no results.
  using Done = std::function<void(std::vector<OpResult>)>;
  // A function run on the line's thread, for what a list of Ops cannot say
  // (a typed tag's write through the channel): true when it runs there,
  // false (on the stopping thread) when the line stopped before its turn.
  using Task = std::function<void(bool ran)>;

  Line(std::unique_ptr<LineDriver> driver, std::size_t capacity);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // Queues a job; false (nothing queued) when capacity jobs are waiting.
  bool Submit(Priority priority, std::vector<Op> ops, Done done);
  // Queues a task among the writes (behind nothing but other writes); false
  // (nothing queued) when capacity jobs are waiting.
  bool SubmitTask(Task task);

  // Lets the transaction under way finish, answers the jobs still waiting
  // with no results, and ends the thread. Later Submits fail.
  void Stop();

  std::size_t Waiting() const;

 private:
  struct Job {
    std::vector<Op> ops;
    Done done;
    Task task;  // set: the job is this function, not ops
  };
  bool Queue(Priority priority, Job job);
  void Run();

  std::unique_ptr<LineDriver> driver_;
  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Job> queues_[3];  // by Priority
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace gateway

#endif
