/*
 * Moves frames one way between two threads through a shared slot array, without locks. The
 * producer alone writes the tail and the consumer alone the head, each publishing with a release
 * store that the other side reads with acquire. Each end therefore belongs to one thread at a
 * time.
 */
#include "quorvel/studio/focus/focus_ring.hpp"

namespace quorvel::studio::focus {

FocusProducer& FocusProducer::operator=(FocusProducer&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    tail_ = other.tail_;
    cached_head_ = other.cached_head_;
  }
  return *this;
}

void FocusProducer::release() {
  if (state_) state_->producer_alive.store(false, std::memory_order_release);
  state_.reset();
}

// The head only moves forward, so a stale cached copy can make the ring look too full but never
// too empty; the shared index is read only then.
bool FocusProducer::full() {
  if (!FocusRing::full(tail_, cached_head_)) return false;
  cached_head_ = state_->head.load(std::memory_order_acquire);
  return FocusRing::full(tail_, cached_head_);
}

bool FocusProducer::push(const FocusFrame& frame) {
  if (full()) return false;
  state_->slots[FocusRing::slot(tail_)] = frame;
  tail_ = FocusRing::next(tail_);
  // Stored after the slot is written, so a consumer that sees the new tail also sees the whole
  // frame.
  state_->tail.store(tail_, std::memory_order_release);
  return true;
}

bool FocusConsumer::empty() {
  if (head_ != cached_tail_) return false;
  cached_tail_ = state_->tail.load(std::memory_order_acquire);
  return head_ == cached_tail_;
}

bool FocusConsumer::pop(FocusFrame& out) {
  if (empty()) return false;
  out = state_->slots[FocusRing::slot(head_)];
  head_ = FocusRing::next(head_);
  state_->head.store(head_, std::memory_order_release);
  return true;
}

std::optional<std::uint32_t> FocusConsumer::peek_tag() {
  if (empty()) return std::nullopt;
  return state_->slots[FocusRing::slot(head_)].tag;
}

void FocusConsumer::discard_all() {
  // Loops because the producer may push between the load and the store.
  for (;;) {
    const std::uint32_t tail = state_->tail.load(std::memory_order_acquire);
    if (tail == head_) return;
    head_ = tail;
    cached_tail_ = tail;
    state_->head.store(head_, std::memory_order_release);
  }
}

bool FocusConsumer::producer_gone() const {
  return !state_->producer_alive.load(std::memory_order_acquire);
}

std::pair<FocusProducer, FocusConsumer> make_focus_ring() {
  auto state = std::make_shared<FocusRing>();
  return {FocusProducer(state), FocusConsumer(state)};
}

}  // namespace quorvel::studio::focus
