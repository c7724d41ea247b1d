#pragma once
// The page polls the console and the sampler several times a second, and their status is mostly
// what it was at the last poll: the answer's JSON is written again only when the status differs
// from the one written last.
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::studio::commands {

template <class Status>
class AnswerCache {
 public:
  template <class Write>
  std::string answer(Status status, Write&& write) {
    std::lock_guard lock(mutex_);
    if (!text_ || !(status == last_)) {
      text_ = write(status);
      last_ = std::move(status);
    }
    return *text_;
  }

 private:
  std::mutex mutex_;
  Status last_{};
  std::optional<std::string> text_;
};

}  // namespace quorvel::studio::commands
