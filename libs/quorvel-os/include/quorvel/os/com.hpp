#pragma once
// Windows: the owning pointer the native adapters hold system COM interfaces in.
#ifdef _WIN32
#include <utility>

namespace quorvel::os {

// Owns one COM interface reference.
template <class T>
class Com {
 public:
  Com() = default;
  // Takes over a reference the caller already owns.
  explicit Com(T* p) : p_(p) {}
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() { reset(); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // Out-pointers for calls that return a new reference (the pointer must be empty).
  T** put() { return &p_; }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Gives up ownership without releasing.
  T* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace quorvel::os
#endif
