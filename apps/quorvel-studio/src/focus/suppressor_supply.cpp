/*
 * Hands suppressor states between the thread that may allocate and the audio thread, through two
 * atomic slots. refill() frees what lies in the used slot and fills the fresh one; swap_fresh()
 * takes the fresh state and leaves the old one behind. A failed make is remembered, so refill()
 * does not try again.
 */
#include <utility>

#include "quorvel/studio/focus/suppressor.hpp"

namespace quorvel::studio::focus {

SuppressorSupply::SuppressorSupply(SuppressorFactory factory) : factory_(std::move(factory)) {}

SuppressorSupply::~SuppressorSupply() {
  delete fresh_.exchange(nullptr);
  delete used_.exchange(nullptr);
}

std::unique_ptr<Suppressor> SuppressorSupply::make() const {
  return factory_ ? factory_() : nullptr;
}

bool SuppressorSupply::refill() {
  delete used_.exchange(nullptr, std::memory_order_acquire);
  if (fresh_.load(std::memory_order_acquire) != nullptr) return true;
  if (gave_up_) return false;
  std::unique_ptr<Suppressor> made = make();
  if (!made) {
    gave_up_ = true;
    return false;
  }
  fresh_.store(made.release(), std::memory_order_release);
  return true;
}

bool SuppressorSupply::swap_fresh(std::unique_ptr<Suppressor>& current) {
  // The slot for the used state must be free: the audio thread never frees one itself.
  if (used_.load(std::memory_order_acquire) != nullptr) return false;
  // Nothing is lost on the early return: `current` is untouched until a fresh state is in hand.
  Suppressor* fresh = fresh_.exchange(nullptr, std::memory_order_acq_rel);
  if (fresh == nullptr) return false;
  used_.store(current.release(), std::memory_order_release);
  current.reset(fresh);
  return true;
}

}  // namespace quorvel::studio::focus
