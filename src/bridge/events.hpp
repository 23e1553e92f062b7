// The fan-out behind the event stream. Every subscriber has its own ordered
// queue of ready-made SSE frames; Publish appends one frame to every queue
// under one lock, so all subscribers see the same order. The frame itself
// is made once and shared, and since every queue is a suffix of the same
// sequence, what all queues hold together is no more than the longest one:
// the byte limit of one queue bounds the total. A subscriber whose
// queue grows past the limits is closed, never thinned: the page notices
// the broken stream, reconnects and re-reads its snapshots.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::bridge {

class EventHub {
 public:
  struct Subscriber {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<const std::string>> frames;
    size_t bytes = 0;
    bool closed = false;
    bool overflowed = false;
  };

  EventHub(size_t queueLimit, size_t byteLimit) : queueLimit_(queueLimit), byteLimit_(byteLimit) {}

  std::shared_ptr<Subscriber> Subscribe();
  void Unsubscribe(const std::shared_ptr<Subscriber>& s);
  void Publish(std::string_view topic, std::string_view payload);
  // Closes every subscriber and refuses new ones.
  void CloseAll();
  size_t Count();

  // "event: T\ndata: P\n\n"; line breaks in the topic are dropped and a
  // payload with line breaks becomes several data lines.
  static std::string Frame(std::string_view topic, std::string_view payload);

  enum class Next { Frames, Idle, Closed };
  // Waits up to `wait` for frames of `s`; moves them into `out`.
  static Next Take(Subscriber& s, std::chrono::milliseconds wait, std::string& out);

 private:
  const size_t queueLimit_;
  const size_t byteLimit_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Subscriber>> subs_;
  bool closed_ = false;
};

}  // namespace tavrel::bridge
