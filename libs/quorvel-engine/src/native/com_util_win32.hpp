#pragma once
// Small COM helpers shared by the Windows adapters of the device and routing seams: an owning
// interface pointer, the multithreaded apartment calls and the UTF-16 text conversions between
// the system's wchar_t strings and our std::u16string.
#include <windows.h>

#include <string>

#include "native/device_seam.hpp"

namespace quorvel::engine::native {

// Owns one COM interface reference.
template <class T>
class Com {
 public:
  Com() = default;
  explicit Com(T* p) : p_(p) {}
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p_ != nullptr) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() { return &p_; }
  void** put_void() { return reinterpret_cast<void**>(&p_); }
  // Gives up ownership without releasing.
  T* release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Joins the calling thread to the multithreaded apartment; undone by mta_leave.
HResult mta_enter();
void mta_leave();

// A system string as UTF-16 (null gives the empty text).
std::u16string from_wide(const wchar_t* text);
// Our UTF-16 text as the system's null-terminated wchar_t string (valid while `s` lives).
const wchar_t* wide(const std::u16string& s);

}  // namespace quorvel::engine::native
