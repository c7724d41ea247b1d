// The counting hooks behind RtProbe: replaced global operator new and delete and, on Linux,
// interposed pthread lock entry points. Linked into every test binary that uses the probe.
#include "tests/rt_probe.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#ifdef _WIN32
#include <malloc.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#endif

namespace {

// Per thread, so the hooks need no atomics and other threads' work stays out of a probe's counts.
// The constant initial values let the hooks run even before main. The counters are never reset;
// probes work with differences.
thread_local bool t_counting = false;
thread_local std::uint64_t t_allocations = 0;
thread_local std::uint64_t t_frees = 0;
thread_local std::uint64_t t_locks = 0;

// Runs before the memory is requested, so a failed allocation counts too.
void note_allocation() {
  if (t_counting) ++t_allocations;
}
// Deleting null frees nothing and is not counted.
void note_free(void* p) {
  if (t_counting && p != nullptr) ++t_frees;
}

// Returns null on failure and leaves it to the calling operator to throw or not. A size of 0
// becomes 1, since malloc(0) may return null, which would look like a failure.
[[gnu::noinline]] void* allocate(std::size_t n) {
  note_allocation();
  return std::malloc(n == 0 ? 1 : n);
}

[[gnu::noinline]] void* allocate_aligned(std::size_t n, std::align_val_t alignment) {
  note_allocation();
  const auto a = static_cast<std::size_t>(alignment);
#ifdef _WIN32
  // Memory from _aligned_malloc must go back through _aligned_free, which is why aligned blocks
  // have a release function of their own.
  return _aligned_malloc(n == 0 ? 1 : n, a);
#else
  void* p = nullptr;
  // posix_memalign accepts only powers of two that are multiples of the pointer size, so an
  // alignment of 4 is raised to 8 on a 64-bit system.
  if (posix_memalign(&p, a < sizeof(void*) ? sizeof(void*) : a, n == 0 ? 1 : n) != 0)
    return nullptr;
  return p;
#endif
}

// Out of line, so that the compiler does not pair a replaced operator new with free().
[[gnu::noinline]] void release(void* p) {
  note_free(p);
  std::free(p);
}

[[gnu::noinline]] void release_aligned(void* p) {
  note_free(p);
#ifdef _WIN32
  _aligned_free(p);
#else
  std::free(p);
#endif
}

}  // namespace

void* operator new(std::size_t n) {
  // The throwing forms may not return null, so a failed request becomes bad_alloc here; the
  // nothrow forms pass the null on.
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = allocate_aligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = allocate_aligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(n, a);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
// The size is not needed, as free finds the block from its pointer alone. Sized forms must still
// be replaced so that they count and match the allocation above.
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
// Called when a constructor throws inside a new (std::nothrow) expression.
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release_aligned(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release_aligned(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release_aligned(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release_aligned(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release_aligned(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release_aligned(p);
}

#ifndef _WIN32
// The next definition of each entry point (the C library's, or a sanitizer's), looked up once.
namespace {
template <typename Fn>
Fn next_symbol(const char* name) {
  // RTLD_NEXT starts the search after the object holding this code. A plain lookup by name could
  // find the hook itself, which would then call itself without end.
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
using MutexFn = int (*)(pthread_mutex_t*);
using RwlockFn = int (*)(pthread_rwlock_t*);
void note_lock() {
  if (t_counting) ++t_locks;
}
}  // namespace

extern "C" {
// C linkage gives the hook the C library's symbol name, so that calls from shared libraries bind
// to it as well. The call is counted before it is forwarded, and the result is handed back
// unchanged.
int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
  static const MutexFn next = next_symbol<MutexFn>("pthread_mutex_lock");
  note_lock();
  return next(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) noexcept {
  static const MutexFn next = next_symbol<MutexFn>("pthread_mutex_trylock");
  // An attempt counts even when the mutex is busy and no lock is taken.
  note_lock();
  return next(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) noexcept {
  static const RwlockFn next = next_symbol<RwlockFn>("pthread_rwlock_rdlock");
  note_lock();
  return next(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) noexcept {
  static const RwlockFn next = next_symbol<RwlockFn>("pthread_rwlock_wrlock");
  note_lock();
  return next(l);
}
int pthread_rwlock_tryrdlock(pthread_rwlock_t* l) noexcept {
  static const RwlockFn next = next_symbol<RwlockFn>("pthread_rwlock_tryrdlock");
  note_lock();
  return next(l);
}
int pthread_rwlock_trywrlock(pthread_rwlock_t* l) noexcept {
  static const RwlockFn next = next_symbol<RwlockFn>("pthread_rwlock_trywrlock");
  note_lock();
  return next(l);
}
}
#endif

namespace quorvel::engine::test {

// `outer_` must be set before the body turns counting on: it records whether this thread was
// already being counted. A nested probe gets false and takes its own starting snapshot.
RtProbe::RtProbe() : start_{t_allocations, t_frees, t_locks}, outer_(!t_counting) {
  t_counting = true;
}

RtProbe::~RtProbe() {
  // Only the outermost probe stops the counting, so an inner one can end while the outer goes on.
  if (outer_) t_counting = false;
}

RtCounts RtProbe::counts() const {
  // With 10 allocations at the start and 13 now, this gives 3. It can be read repeatedly, but only
  // on the thread that made the probe, as the counters are per thread.
  return {t_allocations - start_.allocations, t_frees - start_.frees, t_locks - start_.locks};
}

bool lock_counting_available() {
#ifdef _WIN32
  // The lock hooks are compiled out here, so `locks` stays 0 and tests that expect locks have to
  // skip.
  return false;
#else
  return true;
#endif
}

}  // namespace quorvel::engine::test
