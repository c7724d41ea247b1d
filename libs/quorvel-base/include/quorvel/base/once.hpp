#pragma once
// Values that are set or computed once and then only read, safely from any thread.
//
// - `SetOnce<T>`: an empty slot that accepts the first `set`; later sets are refused and give
//   their value back. `get` never blocks: null until the value is there.
// - `Lazy<T>`: a value computed by its initialiser on first use; concurrent first users wait for
//   that one computation. The initialiser must not use the same `Lazy` (that would deadlock).
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvel::base {

template <class T>
class SetOnce {
 public:
  SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;
  ~SetOnce() {
    if (state_.load(std::memory_order_acquire) == ready) std::destroy_at(ptr());
  }

  // Stores `value` if nothing was stored before; otherwise refuses and gives it back. Exactly
  // one of several concurrent sets succeeds.
  std::expected<void, T> set(T value) {
    std::uint8_t expected = empty;
    if (!state_.compare_exchange_strong(expected, writing, std::memory_order_acq_rel)) {
      return std::unexpected(std::move(value));
    }
    std::construct_at(ptr(), std::move(value));
    state_.store(ready, std::memory_order_release);
    return {};
  }

  // The stored value, or null while none is stored (also while a set is still writing it).
  const T* get() const { return state_.load(std::memory_order_acquire) == ready ? ptr() : nullptr; }

  // A copy of the stored value, if there is one.
  std::optional<T> get_copy() const requires std::is_copy_constructible_v<T> {
    const T* value = get();
    return value != nullptr ? std::optional<T>(*value) : std::nullopt;
  }

 private:
  static constexpr std::uint8_t empty = 0;
  static constexpr std::uint8_t writing = 1;
  static constexpr std::uint8_t ready = 2;

  T* ptr() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* ptr() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

  std::atomic<std::uint8_t> state_{empty};
  alignas(T) unsigned char storage_[sizeof(T)];
};

template <class T, class Init = std::function<T()>>
class Lazy {
 public:
  explicit Lazy(Init init) : init_(std::move(init)) {}
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  // The value; the first call computes it.
  const T& get() const {
    if (!ready_.load(std::memory_order_acquire)) initialise();
    return *value_;
  }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }

  bool is_initialised() const { return ready_.load(std::memory_order_acquire); }

 private:
  void initialise() const {
    std::lock_guard guard(mutex_);
    if (ready_.load(std::memory_order_relaxed)) return;
    value_.emplace(std::invoke(init_));
    ready_.store(true, std::memory_order_release);
  }

  mutable std::mutex mutex_;
  mutable std::atomic<bool> ready_{false};
  mutable Init init_;
  mutable std::optional<T> value_;
};

template <class F>
Lazy(F) -> Lazy<std::invoke_result_t<F&>, F>;

}  // namespace quorvel::base
