#pragma once
// A value behind its own mutex. A holder that leaves by an exception poisons it, and every later
// lock_checked is fatal, because the value may be half-changed.
#include <exception>
#include <mutex>
#include <utility>

#include "base/fatal.hpp"

namespace mirelon_dalnik {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

   private:
    friend class Guarded;
    // The check sits here so that lock_checked can return a prvalue: the lock is neither copied
    // nor moved.
    Lock(Guarded* owner, const char* what)
        : owner_(owner), guard_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {
      if (owner_->poisoned_) fatal(what, "poisoned lock: another task failed inside");
    }
    Guarded* owner_;
    std::unique_lock<std::mutex> guard_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // The one way in; `what` names the value in the fatal text.
  Lock lock_checked(const char* what = "lock") { return Lock(this, what); }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace mirelon_dalnik
