/*
 * Builds contexts as a chain of nodes, each pointing to its parent and, if it can end, to a
 * mutex-guarded DoneState. WithCancel adds a fresh state and registers a callback on the parent's,
 * so cancellation runs down the tree through cancelState. Deadlines reach the same function from a
 * single timer thread. A state ends once, keeping its first error, and its lock is not held while
 * callbacks run.
 */
#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tavrel {

using Clock = std::chrono::steady_clock;

struct Context::DoneState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextID = 1;
  // Registration with the parent, removed when this state is cancelled first.
  std::function<bool()> unregisterParent;
};

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<DoneState> done;  // null: never done
  const void* key = nullptr;
  std::any value;
};

namespace {

using DoneState = Context::DoneState;

// The first caller wins; later ones return at once. Callbacks and the parent registration are
// moved out under the lock but run after it: a child's unregister locks the parent's mutex again,
// which would deadlock if the parent still held it.
void cancelState(const std::shared_ptr<DoneState>& s, const Error& err) {
  std::map<uint64_t, std::function<void()>> callbacks;
  std::function<bool()> unregister;
  {
    std::lock_guard lock(s->mu);
    if (s->done) return;
    s->done = true;
    s->err = err;
    callbacks.swap(s->callbacks);
    unregister = std::move(s->unregisterParent);
  }
  s->cv.notify_all();
  if (unregister) unregister();
  for (auto& [id, fn] : callbacks) fn();
}

// The done check and the insertion share one lock, so fn is either stored for cancelState or run
// here, never lost between the two.
std::function<bool()> registerCallback(const std::shared_ptr<DoneState>& s, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lock(s->mu);
    if (!s->done) {
      id = s->nextID++;
      s->callbacks.emplace(id, std::move(fn));
      std::weak_ptr<DoneState> weak = s;
      return [weak, id]() {
        auto st = weak.lock();
        if (!st) return false;
        std::lock_guard lock(st->mu);
        return st->callbacks.erase(id) > 0;
      };
    }
  }
  fn();
  return [] { return false; };
}

// One thread serves every deadline of the process.
class Timer {
 public:
  static Timer& instance() {
    static Timer* t = new Timer();  // never destroyed: contexts may outlive statics
    return *t;
  }
  void add(Clock::time_point at, std::weak_ptr<DoneState> s) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(at, std::move(s));
    }
    cv_.notify_one();
  }

 private:
  Timer() { std::thread([this] { loop(); }).detach(); }
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first) {
        // A call to add may end this wait early; looking at the front again lets a new 2 s entry
        // overtake a 10 s one.
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto weak = std::move(it->second);
      queue_.erase(it);
      // Unlocked because a callback may create a context with a deadline, and add takes this
      // mutex. Callbacks run on this thread, so a slow one delays later deadlines.
      lock.unlock();
      if (auto s = weak.lock()) cancelState(s, ErrDeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<DoneState>> queue_;
};

}  // namespace

Context::Context() {
  static const auto background = std::make_shared<const Node>();
  node_ = background;
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<DoneState>();
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  node->done = state;
  if (const auto& p = parent.node_->done) {
    // The callback is stored in the parent's state: a strong reference to the parent would form a
    // cycle, and one to the child would keep an abandoned child alive.
    std::weak_ptr<DoneState> weakChild = state;
    std::weak_ptr<DoneState> weakParent = p;
    auto unregister = registerCallback(p, [weakChild, weakParent] {
      auto child = weakChild.lock();
      auto par = weakParent.lock();
      if (child && par) {
        std::optional<Error> err;
        {
          std::lock_guard lock(par->mu);
          // Hands down the parent's own error, so a child of a timed-out parent reports the
          // deadline, not a cancellation.
          err = par->err;
        }
        cancelState(child, err.value_or(ErrCanceled));
      }
    });
    std::lock_guard lock(state->mu);
    // If the parent was already done, the callback has cancelled the child by now and there is
    // nothing to unregister.
    if (!state->done) state->unregisterParent = std::move(unregister);
  }
  CancelFunc cancel = [state] { cancelState(state, ErrCanceled); };
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  const auto& state = ctx.node_->done;
  if (Clock::now() >= deadline) {
    cancelState(state, ErrDeadlineExceeded);
  } else {
    Timer::instance().add(deadline, state);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithValue(const Context& parent, const void* key, std::any value) {
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  // Shares the parent's state, so both end together and no registration is needed.
  node->done = parent.node_->done;
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

std::optional<Error> Context::Err() const {
  const auto& s = node_->done;
  if (!s) return std::nullopt;
  std::lock_guard lock(s->mu);
  return s->err;
}

void Context::Wait() const {
  const auto& s = node_->done;
  if (!s) {
    // Background is never done.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->done; });
}

bool Context::WaitFor(Clock::duration timeout) const {
  const auto& s = node_->done;
  if (!s) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(s->mu);
  return s->cv.wait_for(lock, timeout, [&] { return s->done; });
}

const std::any* Context::Value(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // Nodes made by WithCancel have a null key; without the second test a null lookup would match
    // them.
    if (n->key == key && n->key != nullptr) return &n->value;
  }
  return nullptr;
}

std::function<bool()> Context::AfterFunc(std::function<void()> fn) const {
  const auto& s = node_->done;
  if (!s) return [] { return false; };
  return registerCallback(s, std::move(fn));
}

}  // namespace tavrel
