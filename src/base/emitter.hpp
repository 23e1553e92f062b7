// Events to the page: a topic ("clips:updated") and the JSON text of one
// payload record. Emit never fails and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/log.hpp"

namespace tavrel {

class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Emit(std::string_view topic, std::string payloadJson) = 0;
};

// Encodes `payload` and emits it; a payload that cannot be encoded (a NaN
// somewhere) is logged and dropped.
template <class T>
void EmitRecord(Emitter& e, std::string_view topic, const T& payload) {
  auto text = json::Marshal(payload);
  if (!text) {
    log::Error("events: encoding payload", {{"topic", topic}, {"err", text.error()}});
    return;
  }
  log::Debug("events: emit", {{"topic", topic}});
  e.Emit(topic, std::move(*text));
}

}  // namespace tavrel
