// Waiting for what another thread does: polls until it holds. The limit only guards against a
// hang (threads left in a hung driver end in their own time, and a loaded machine is slow).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quorvel::engine::testing {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quorvel::engine::testing
