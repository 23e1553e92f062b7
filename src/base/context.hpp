// Cancellation contexts. A Context is an immutable, cheaply copied handle.
// Derived contexts are cancelled when their parent is; cancelling a derived
// context never touches the parent. Every operation that may block takes a
// Context first and returns Err() once it is done.
//
//   auto [ctx, cancel] = Context::WithTimeout(parent, 15s);
//   ...
//   if (auto err = ctx.Err()) return Fail(*err);
//
// Thread safety: all operations may be called from any thread.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"

namespace tavrel {

inline const Error ErrCanceled = errors::New("context canceled");
inline const Error ErrDeadlineExceeded = errors::New("context deadline exceeded");

using CancelFunc = std::function<void()>;

class Context {
 public:
  struct DoneState;
  struct Node;

  // The root context: never done, carries no values. Default-constructed
  // contexts are Background().
  Context();
  static Context Background() { return Context(); }

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                    std::chrono::steady_clock::duration timeout);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     std::chrono::steady_clock::time_point deadline);
  // A context carrying `value` under `key` (compared by address).
  static Context WithValue(const Context& parent, const void* key, std::any value);

  // Empty while the context is live; ErrCanceled or ErrDeadlineExceeded after.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done or `timeout` passes; true when done.
  bool WaitFor(std::chrono::steady_clock::duration timeout) const;

  // The nearest value stored under `key`, or nullptr.
  const std::any* Value(const void* key) const;
  template <class T>
  const T* ValueAs(const void* key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Runs `fn` once when the context becomes done (at once, on this thread,
  // if it already is). The returned function unregisters `fn` and reports
  // whether it did so before `fn` ran.
  std::function<bool()> AfterFunc(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace tavrel
