#include "internal/runtime/context.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace nimbora::runtime {
namespace detail {

// What ended a context; the error is made when asked for, so that thousands of live contexts
// (one per check in flight) do not each carry room for one.
enum class Ending : std::uint8_t { kNone, kCanceled, kDeadline };

Error EndingError(Ending ending) {
  return ending == Ending::kDeadline ? DeadlineExceededError() : CanceledError();
}

struct ContextState {
  std::optional<Clock::time_point> deadline;
  std::atomic<Ending> ending{Ending::kNone};  // set once, under mutex
  std::mutex mutex;
  std::map<std::uint64_t, std::function<void(const Error&)>> callbacks;
  std::uint64_t next_id = 1;
  // The callback that Cancel runs right now (0: none), and the thread running it: a
  // registration dropped on another thread waits for it, one dropped by the callback itself
  // must not. Waited on as an atomic, not with a condition variable: a round holds two
  // contexts per target, and that wait is rare.
  std::atomic<std::uint64_t> running_id{0};
  std::thread::id running_thread;
  Registration parent_link;  // our callback in the parent; dropped once we are cancelled

  void Cancel(Ending why) {
    std::unique_lock lock(mutex);
    if (ending.load() != Ending::kNone) return;
    // A deadline that had already passed stays the reason, whatever came after it.
    if (deadline && Clock::now() >= *deadline) why = Ending::kDeadline;
    ending.store(why);
    const Error err = EndingError(why);
    running_thread = std::this_thread::get_id();
    // One at a time, each taken out under the lock: a registration dropped meanwhile on another
    // thread removes its callback before it runs, or waits until it has run.
    while (!callbacks.empty()) {
      auto next = callbacks.begin();
      running_id.store(next->first);
      auto fn = std::move(next->second);
      callbacks.erase(next);
      lock.unlock();
      fn(err);
      fn = nullptr;  // what it captured goes before anyone is told it is done
      lock.lock();
      running_id.store(0);
      running_id.notify_all();
    }
    lock.unlock();
    parent_link.Reset();
  }

  void Unregister(std::uint64_t id) {
    std::unique_lock lock(mutex);
    if (callbacks.erase(id) > 0) return;
    if (running_id.load() == id && running_thread != std::this_thread::get_id()) {
      lock.unlock();
      // Ids are never reused: once the callback is done, the value never comes back to id.
      running_id.wait(id);
    }
  }
};

}  // namespace detail

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Registration::Reset() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) state->Unregister(id_);
  state_.reset();
  id_ = 0;
}

Error CanceledError() { return Error("context canceled", ErrorKind::kCanceled); }
Error DeadlineExceededError() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

namespace {

const std::shared_ptr<detail::ContextState>& BackgroundState() {
  static const auto background = std::make_shared<detail::ContextState>();
  return background;
}

}  // namespace

Context Context::Background() { return Context(BackgroundState()); }

bool Context::Done() const {
  if (state_->ending.load() != detail::Ending::kNone) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

std::optional<Error> Context::Err() const {
  if (const auto ending = state_->ending.load(); ending != detail::Ending::kNone) {
    return detail::EndingError(ending);
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return DeadlineExceededError();
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

Registration Context::OnCancel(std::function<void(const Error&)> fn) const {
  // Nothing cancels the background context: a callback filed with it would never run, and
  // every context derived from it (a save's, say) would take its lock twice for nothing.
  if (state_ == BackgroundState()) return {};
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ending.load() == detail::Ending::kNone) {
      const auto id = state_->next_id++;
      // Ids only grow: placed at the end without a walk down a tree that, for a round's context,
      // holds a callback for every check in flight.
      state_->callbacks.emplace_hint(state_->callbacks.end(), id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn(*Err());
  return {};
}

namespace {

std::pair<Context, CancelFunc> Derive(const std::shared_ptr<detail::ContextState>& state,
                                      const Context& parent) {
  std::weak_ptr<detail::ContextState> weak = state;
  state->parent_link = parent.OnCancel([weak](const Error& why) {
    if (auto child = weak.lock()) {
      child->Cancel(why.kind() == ErrorKind::kDeadlineExceeded ? detail::Ending::kDeadline
                                                               : detail::Ending::kCanceled);
    }
  });
  CancelFunc cancel = [weak] {
    if (auto child = weak.lock()) child->Cancel(detail::Ending::kCanceled);
  };
  return {Context(state), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto state = std::make_shared<detail::ContextState>();
  const auto parent_deadline = parent.Deadline();
  state->deadline = parent_deadline && *parent_deadline < deadline ? *parent_deadline : deadline;
  return Derive(state, parent);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<detail::ContextState>();
  state->deadline = parent.Deadline();
  return Derive(state, parent);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace nimbora::runtime
