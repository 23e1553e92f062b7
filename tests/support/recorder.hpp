// An Emitter that keeps every event it is given, for suites that check
// what a service published. Safe to use from several threads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/emitter.hpp"

namespace tavrel::testsupport {

class RecordingEmitter final : public Emitter {
 public:
  void Emit(std::string_view topic, std::string payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(topic), std::move(payload));
  }
  // A copy of the (topic, payload) pairs so far, oldest first.
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard lock(mu);
    return events;
  }

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
};

}  // namespace tavrel::testsupport
