// The connection thread pool of the bridge server. cpp-httplib hands every
// accepted connection to one task that lives as long as the connection (an
// event stream lives for minutes, a dialog call blocks until the user
// answers), so a fixed pool can be starved. This one starts a thread
// whenever no thread is idle, up to a cap; threads stay parked afterwards.
//
// Thread safety: enqueue from any thread; shutdown once, from the thread
// that owns the server.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace tavrel::shell {

class ElasticPool final : public httplib::TaskQueue {
 public:
  explicit ElasticPool(size_t maxThreads) : max_(maxThreads ? maxThreads : 1) {}
  ~ElasticPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_.size() < max_) {
      threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }

  // Runs the queued tasks to their end, then joins every thread.
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }

  size_t threadCount() {
    std::lock_guard lk(mu_);
    return threads_.size();
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping with nothing left
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tavrel::shell
