#include "bridge/events.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace tavrel::bridge {

std::shared_ptr<EventHub::Subscriber> EventHub::Subscribe() {
  auto s = std::make_shared<Subscriber>();
  std::lock_guard lk(mu_);
  if (closed_) {
    s->closed = true;
    return s;
  }
  subs_.push_back(s);
  return s;
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscriber>& s) {
  std::lock_guard lk(mu_);
  subs_.erase(std::remove(subs_.begin(), subs_.end(), s), subs_.end());
}

size_t EventHub::Count() {
  std::lock_guard lk(mu_);
  return subs_.size();
}

std::string EventHub::Frame(std::string_view topic, std::string_view payload) {
  std::string f = "event: ";
  for (char c : topic)
    if (c != '\n' && c != '\r') f += c;
  f += '\n';
  size_t start = 0;
  for (;;) {
    size_t nl = payload.find_first_of("\r\n", start);
    f += "data: ";
    f.append(payload.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    f += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    if (payload[nl] == '\r' && start < payload.size() && payload[start] == '\n') ++start;
  }
  f += '\n';
  return f;
}

void EventHub::Publish(std::string_view topic, std::string_view payload) {
  const auto frame = std::make_shared<const std::string>(Frame(topic, payload));
  std::vector<std::shared_ptr<Subscriber>> dropped;
  {
    // The hub lock is held across every queue so that concurrent
    // publishers cannot interleave differently for different subscribers.
    std::lock_guard lk(mu_);
    for (auto& s : subs_) {
      std::lock_guard slk(s->mu);
      if (s->closed) continue;
      if (s->frames.size() + 1 > queueLimit_ || s->bytes + frame->size() > byteLimit_) {
        s->closed = true;
        s->overflowed = true;
        s->frames.clear();
        s->bytes = 0;
        dropped.push_back(s);
      } else {
        s->frames.push_back(frame);
        s->bytes += frame->size();
      }
      s->cv.notify_all();
    }
    for (auto& s : dropped) subs_.erase(std::remove(subs_.begin(), subs_.end(), s), subs_.end());
  }
  for (size_t i = 0; i < dropped.size(); ++i)
    log::Warn("shell: event subscriber too far behind; disconnected", {{"topic", topic}});
}

void EventHub::CloseAll() {
  std::lock_guard lk(mu_);
  closed_ = true;
  for (auto& s : subs_) {
    std::lock_guard slk(s->mu);
    s->closed = true;
    s->cv.notify_all();
  }
  subs_.clear();
}

EventHub::Next EventHub::Take(Subscriber& s, std::chrono::milliseconds wait, std::string& out) {
  std::unique_lock lk(s.mu);
  s.cv.wait_for(lk, wait, [&] { return s.closed || !s.frames.empty(); });
  if (s.closed) return Next::Closed;
  if (s.frames.empty()) return Next::Idle;
  out.clear();
  out.reserve(s.bytes);
  for (auto& f : s.frames) out += *f;
  s.frames.clear();
  s.bytes = 0;
  return Next::Frames;
}

}  // namespace tavrel::bridge
