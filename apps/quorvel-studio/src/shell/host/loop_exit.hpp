#pragma once
// How a window host's event loop ends, whatever toolkit runs it: whether the loop runs, and the
// code the first exit request gave. Main thread only.
#include <optional>
#include <utility>

namespace quorvel::studio::shell {

class LoopExit {
 public:
  // Runs `loop` (which returns once the toolkit's loop has ended) as the running loop. Gives the
  // requested code, or nullopt when the loop ended without a request.
  template <class Loop>
  std::optional<int> run(Loop&& loop) {
    running_ = true;
    std::forward<Loop>(loop)();
    running_ = false;
    return code_;
  }

  // False when no loop runs. The first request's code is kept, and only the first calls `wake`
  // to make the toolkit's loop end; later ones change nothing.
  template <class Wake>
  bool request(int code, Wake&& wake) {
    if (!running_) return false;
    if (!code_) {
      code_ = code;
      std::forward<Wake>(wake)();
    }
    return true;
  }

  bool requested() const { return code_.has_value(); }

 private:
  bool running_ = false;
  std::optional<int> code_;
};

}  // namespace quorvel::studio::shell
