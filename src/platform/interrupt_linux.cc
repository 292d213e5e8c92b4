#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/interrupt.h"

namespace tavrix::platform {

// SIGINT and SIGTERM are blocked and read from a signal descriptor by a waiting thread, so no
// handler runs in signal context and every thread started later inherits the mask. The
// waiter sleeps in poll() until a signal comes or the destructor writes to `wake`; it never
// wakes on its own.
struct StopOnInterrupt::Impl {
  sigset_t set{}, old{};
  int signals = -1;
  int wake = -1;
  std::jthread waiter;
};

StopOnInterrupt::StopOnInterrupt(std::stop_source stop) : impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &impl_->set, &impl_->old);
  impl_->signals = signalfd(-1, &impl_->set, SFD_CLOEXEC);
  impl_->wake = eventfd(0, EFD_CLOEXEC);
  impl_->waiter = std::jthread([impl = impl_.get(), stop](std::stop_token own) mutable {
    pthread_setname_np(pthread_self(), "interrupt");
    if (impl->signals < 0 || impl->wake < 0) {
      // No descriptors to spare: look for a signal ten times a second instead.
      timespec tick{0, 100'000'000};
      while (!own.stop_requested()) {
        if (sigtimedwait(&impl->set, nullptr, &tick) > 0) {
          stop.request_stop();
          return;
        }
      }
      return;
    }
    pollfd fds[2] = {{impl->signals, POLLIN, 0}, {impl->wake, POLLIN, 0}};
    while (true) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      if (fds[0].revents != 0 && read(impl->signals, &info, sizeof info) == sizeof info) {
        stop.request_stop();
        return;
      }
    }
  });
}

StopOnInterrupt::~StopOnInterrupt() {
  impl_->waiter.request_stop();
  if (impl_->wake >= 0) {
    const uint64_t one = 1;
    while (write(impl_->wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  impl_->waiter.join();
  if (impl_->signals >= 0) close(impl_->signals);
  if (impl_->wake >= 0) close(impl_->wake);
  pthread_sigmask(SIG_SETMASK, &impl_->old, nullptr);
}

}  // namespace tavrix::platform
