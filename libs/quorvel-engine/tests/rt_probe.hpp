#pragma once
// Counts what real-time code must never do: heap allocations and frees (every form of the global
// operator new and delete is replaced in the test binary) and, on Linux, lock calls (the pthread
// mutex and rwlock entry points are interposed in the test binary, so locks taken inside shared
// libraries count too). Only the thread that holds an `RtProbe` is counted, and only while it holds
// it.
#include <cstdint>

namespace quorvel::engine::test {

struct RtCounts {
  std::uint64_t allocations = 0;
  std::uint64_t frees = 0;
  std::uint64_t locks = 0;
};

class RtProbe {
 public:
  RtProbe();
  ~RtProbe();
  RtProbe(const RtProbe&) = delete;
  RtProbe& operator=(const RtProbe&) = delete;

  // What this thread did since the probe was made.
  RtCounts counts() const;

 private:
  RtCounts start_;
  bool outer_;
};

// False where lock calls cannot be interposed (Windows).
bool lock_counting_available();

}  // namespace quorvel::engine::test
