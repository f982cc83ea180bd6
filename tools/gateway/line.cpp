/*
 * Runs queued jobs one at a time on the Line's own thread against a LineDriver. Submits push onto
 * one of three deques under lock_ with one shared capacity; Run takes from the first non-empty
 * deque in Priority order and calls each Done. After Stop, Run answers the rest without
 * transactions, then calls End.
 */
#include "line.h"

namespace gateway {

// thread_ is declared last, so every other member exists before Run starts.
Line::Line(std::unique_ptr<LineDriver> driver, std::size_t capacity)
    : driver_(std::move(driver)), capacity_(capacity), thread_([this] { Run(); }) {}

Line::~Line() {
  Stop();
}

bool Line::Submit(Priority priority, std::vector<Op> ops, Done done) {
  return Queue(priority, Job{std::move(ops), std::move(done), {}});
}

bool Line::SubmitTask(Task task) {
  return Queue(Priority::kWrite, Job{{}, {}, std::move(task)});
}

bool Line::Queue(Priority priority, Job job) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return false;
    std::size_t waiting = 0;
    for (const auto& q : queues_) waiting += q.size();
    // Capacity counts waiting jobs of all priorities together; the job being run is no longer
    // counted.
    if (waiting >= capacity_) return false;
    queues_[static_cast<int>(priority)].push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

std::size_t Line::Waiting() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::size_t waiting = 0;
  for (const auto& q : queues_) waiting += q.size();
  return waiting;
}

void Line::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Line::Run() {
  driver_->Begin();
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> guard(lock_);
      wake_.wait(guard, [this] {
        return stopping_ || !queues_[0].empty() || !queues_[1].empty() || !queues_[2].empty();
      });
      // Checked before taking a job, so after Stop no queued job runs, even one that waited
      // earlier.
      if (stopping_) break;
      for (auto& q : queues_) {
        if (q.empty()) continue;
        job = std::move(q.front());
        q.pop_front();
        break;
      }
    }
    if (job.task) {
      job.task(true);
      continue;
    }
    std::vector<OpResult> results;
    results.reserve(job.ops.size());
    for (const Op& op : job.ops) {
      results.push_back(driver_->Run(op));
      if (results.back().code != 0) break;
    }
    if (job.done) job.done(std::move(results));
  }
  // Stopped: what still waits is answered without a transaction.
  std::deque<Job> left;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& q : queues_) {
      for (auto& j : q) left.push_back(std::move(j));
      q.clear();
    }
  }
  // Called after lock_ is released, so a callback may call Waiting or Submit without deadlock;
  // Submit returns false by then.
  for (Job& j : left) {
    if (j.task)
      j.task(false);
    else if (j.done)
      j.done({});
  }
  driver_->End();
}

}  // namespace gateway
