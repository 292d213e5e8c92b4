#include "svc/loop_group.h"

#include <cassert>
#include <utility>

#ifdef __linux__
#include <pthread.h>
#endif

#include "svc/supervise.h"

namespace tavrix::svc {

LoopGroup::LoopGroup(log::Logger logger, Clock& clock)
    : logger_(std::move(logger)), clock_(clock) {}

LoopGroup::~LoopGroup() { Stop(); }

void LoopGroup::Add(std::string name, RunOperation run) {
  assert(!started_);
  loops_.push_back({std::move(name), std::move(run)});
}

void LoopGroup::Start(std::stop_token st) {
  assert(!started_);
  started_ = true;
  forward_stop_.emplace(std::move(st), std::function<void()>([this] { stop_.request_stop(); }));
  threads_.reserve(loops_.size());
  for (const Loop& loop : loops_) {
    // The thread's own token is not used: every loop follows the group's one stop source.
    threads_.emplace_back([this, &loop] {
#ifdef __linux__
      // Shown by top -H and in /proc/<pid>/task/*/comm (at most 15 characters).
      pthread_setname_np(pthread_self(), loop.name.substr(0, 15).c_str());
#endif
      Supervise(stop_.get_token(), loop.name, logger_, loop.run, clock_);
    });
  }
}

void LoopGroup::Stop() {
  stop_.request_stop();
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::vector<std::string> LoopGroup::Names() const {
  std::vector<std::string> names;
  names.reserve(loops_.size());
  for (const Loop& loop : loops_) names.push_back(loop.name);
  return names;
}

}  // namespace tavrix::svc
