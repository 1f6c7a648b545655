// Runs an action when a scope ends, however it ends.
#pragma once

#include <utility>

namespace talviq {

// Inside a coroutine, give it a lambda that captures by reference only: g++ 12 may destroy a
// lambda temporary of a coroutine body twice, which is harmless only for such a lambda.
template <typename Action>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(Action action) : action_(std::move(action)) {}
  ~ScopeExit() { run(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // Runs the action now rather than at the end of the scope; it runs once either way.
  void run() {
    if (std::exchange(armed_, false)) action_();
  }

 private:
  Action action_;
  bool armed_ = true;
};

}  // namespace talviq
