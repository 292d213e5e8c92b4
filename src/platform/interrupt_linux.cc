#include <pthread.h>
#include <signal.h>

#include <thread>

#include "platform/interrupt.h"

namespace tavrix::platform {

// SIGINT and SIGTERM are blocked and taken by a waiting thread, so no handler runs in
// signal context and every thread started later inherits the mask.
struct StopOnInterrupt::Impl {
  sigset_t set{}, old{};
  std::jthread waiter;
};

StopOnInterrupt::StopOnInterrupt(std::stop_source stop) : impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &impl_->set, &impl_->old);
  impl_->waiter = std::jthread([impl = impl_.get(), stop](std::stop_token own) mutable {
    pthread_setname_np(pthread_self(), "interrupt");
    timespec tick{0, 100'000'000};
    while (!own.stop_requested()) {
      if (sigtimedwait(&impl->set, nullptr, &tick) > 0) {
        stop.request_stop();
        return;
      }
    }
  });
}

StopOnInterrupt::~StopOnInterrupt() {
  impl_->waiter.request_stop();
  impl_->waiter.join();
  pthread_sigmask(SIG_SETMASK, &impl_->old, nullptr);
}

}  // namespace tavrix::platform
