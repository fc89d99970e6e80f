// A value that the program gives a lower subsystem once at start-up (a hook,
// a set of callbacks, the engine it drives), read from any thread after.
//
// Declared at namespace scope. It is never torn down: detached threads and
// the keyboard hook may still read it while the process exits. A pointer or
// other small plain value is read without a lock, so the hook's path never
// waits for it; anything else is copied out under a lock of its own.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace brevora {

namespace installed_detail {
template <typename T, bool = std::is_trivially_copyable_v<T>>
struct LockFree : std::false_type {};
template <typename T>
struct LockFree<T, true> : std::bool_constant<std::atomic<T>::is_always_lock_free> {};
}  // namespace installed_detail

template <typename T>
class Installed {
  static constexpr bool kLockFree = installed_detail::LockFree<T>::value;

 public:
  Installed() {
    if constexpr (!kLockFree) new (storage_) Guarded;
  }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

  void install(T value) {
    if constexpr (kLockFree) {
      atomic_.store(value, std::memory_order_release);
    } else {
      std::lock_guard lock(guarded().mutex);
      guarded().value = std::move(value);
    }
  }

  // What was installed last; a value-initialised T before anything was.
  T get() const {
    if constexpr (kLockFree) {
      return atomic_.load(std::memory_order_acquire);
    } else {
      std::lock_guard lock(guarded().mutex);
      return guarded().value;
    }
  }

 private:
  struct Guarded {
    std::mutex mutex;
    T value{};
  };
  struct Empty {};

  Guarded& guarded() const { return *std::launder(reinterpret_cast<Guarded*>(storage_)); }

  // The guarded value lives in storage whose destructor never runs.
  [[no_unique_address]] std::conditional_t<kLockFree, std::atomic<T>, Empty> atomic_{};
  alignas(Guarded) mutable unsigned char storage_[kLockFree ? 1 : sizeof(Guarded)];
};

}  // namespace brevora
