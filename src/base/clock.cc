#include "base/clock.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace tavrix {

// Registers a callback on a WakeSignal for the lifetime of one wait.
class WakeListener {
 public:
  WakeListener(WakeSignal* sig, std::function<void()> fn) : sig_(sig) {
    if (sig_ == nullptr) return;
    MutexLock lock(sig_->mu_);
    it_ = sig_->listeners_.insert(sig_->listeners_.end(), std::move(fn));
  }
  ~WakeListener() {
    if (sig_ == nullptr) return;
    MutexLock lock(sig_->mu_);
    sig_->listeners_.erase(it_);
  }
  WakeListener(const WakeListener&) = delete;
  WakeListener& operator=(const WakeListener&) = delete;

 private:
  WakeSignal* sig_;
  std::list<std::function<void()>>::iterator it_;
};

void WakeSignal::Notify() {
  pending_.store(true);
  MutexLock lock(mu_);
  // Listeners only take their waiter's mutex and notify; they never call back into us.
  for (auto& fn : listeners_) fn();
}

// Lock-free so that a waiter may call it while holding its own mutex (Notify takes the
// listener lock first and the waiter's mutex second).
bool WakeSignal::TryConsume() { return pending_.exchange(false); }

namespace {

class RealClock : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Monotonic() const override {
    return std::chrono::steady_clock::now();
  }
  WaitResult Wait(std::stop_token st, Duration d, WakeSignal* wake) override {
    std::mutex mu;
    std::condition_variable_any cv;
    WakeListener listener(wake, [&] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    auto deadline = std::chrono::steady_clock::now() + d;
    std::unique_lock lock(mu);
    while (true) {
      if (st.stop_requested()) return WaitResult::kCancelled;
      if (wake != nullptr && wake->TryConsume()) return WaitResult::kWoken;
      if (std::chrono::steady_clock::now() >= deadline) return WaitResult::kElapsed;
      // wait_until with a stop token wakes on stop requests as well.
      cv.wait_until(lock, st, deadline, [&] { return wake != nullptr && wake->Pending(); });
    }
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

ManualClock::ManualClock(SysTime start) : now_(start) {}

SysTime ManualClock::Now() const {
  MutexLock lock(mu_);
  return now_;
}

std::chrono::steady_clock::time_point ManualClock::Monotonic() const {
  MutexLock lock(mu_);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(elapsed_));
}

WaitResult ManualClock::Wait(std::stop_token st, Duration d, WakeSignal* wake) {
  WakeListener listener(wake, [this] {
    MutexLock lock(mu_);
    cv_.notify_all();
  });
  MutexLock lock(mu_);
  const Duration deadline = elapsed_ + d;
  ++waiters_;
  cv_.notify_all();
  WaitResult result;
  while (true) {
    if (st.stop_requested()) {
      result = WaitResult::kCancelled;
      break;
    }
    if (wake != nullptr && wake->TryConsume()) {
      result = WaitResult::kWoken;
      break;
    }
    if (elapsed_ >= deadline) {
      result = WaitResult::kElapsed;
      break;
    }
    cv_.wait(mu_, st, [&]() REQUIRES(mu_) {
      return elapsed_ >= deadline || (wake != nullptr && wake->Pending());
    });
  }
  --waiters_;
  cv_.notify_all();
  return result;
}

void ManualClock::Advance(Duration d) {
  MutexLock lock(mu_);
  now_ += std::chrono::duration_cast<SysTime::duration>(d);
  elapsed_ += d;
  cv_.notify_all();
}

void ManualClock::Set(SysTime t) {
  MutexLock lock(mu_);
  if (t > now_) elapsed_ += t - now_;
  now_ = t;
  cv_.notify_all();
}

int ManualClock::Waiters() const {
  MutexLock lock(mu_);
  return waiters_;
}

bool ManualClock::AwaitWaiters(int n, std::chrono::milliseconds timeout) const {
  MutexLock lock(mu_);
  auto until = std::chrono::steady_clock::now() + timeout;
  while (waiters_ < n) {
    if (cv_.wait_until(mu_, until) == std::cv_status::timeout) return waiters_ >= n;
  }
  return true;
}

Deadline::Deadline(Clock& clock, Duration d, std::stop_token parent) {
  // A parent that has already fired stops source_ here, and the timer then ends at once.
  link_.emplace(std::move(parent), Forward{&source_});
  timer_ = std::jthread([this, &clock, d](std::stop_token own) {
    if (clock.Sleep(own, d)) source_.request_stop();
  });
}

void WaitForStop(std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, st, [] { return false; });
}

}  // namespace tavrix
