#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace nimbora::console {

// Work handed to the UI thread: pushed from any thread, run there in order by a view whose
// toolkit has no queue of calls of its own.
class UiQueue {
 public:
  void Push(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }

  // Runs what is queued, and what that pushes, until nothing is left. Nothing is held while a
  // piece runs, so it may push or open a dialog whose own loop runs the queue again.
  void RunAll() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace nimbora::console
