#include "svc/service.h"

namespace tavrix::svc {

platform::ServiceConfig Identity() { return {kServiceName, kDisplayName, kDescription}; }

Program::Program(RunOperation run, Clock& clock) : run_(std::move(run)), clock_(clock) {}

Program::~Program() {
  stop_.request_stop();
  if (worker_.joinable()) worker_.join();
}

Status Program::Start() {
  MutexLock lock(mu_);
  if (worker_.joinable()) {
    // An earlier run that has finished; a new start gets a fresh signal and done flag.
    stop_.request_stop();
    worker_.join();
  }
  stop_ = std::stop_source();
  done_ = std::make_shared<WakeSignal>();
  finished_ = std::make_shared<std::atomic<bool>>(false);
  worker_ =
      std::thread([run = run_, token = stop_.get_token(), done = done_, finished = finished_] {
        run(token);
        finished->store(true);
        done->Notify();
      });
  return Ok();
}

Status Program::Stop() {
  std::shared_ptr<WakeSignal> done;
  std::shared_ptr<std::atomic<bool>> finished;
  {
    MutexLock lock(mu_);
    if (!done_) return Ok();
    stop_.request_stop();
    done = done_;
    finished = finished_;
  }
  if (!finished->load()) clock_.Wait(std::stop_token(), kStopLimit, done.get());
  MutexLock lock(mu_);
  if (worker_.joinable()) {
    // Past the limit the run is left to finish on its own; the process may end under it.
    if (finished->load()) {
      worker_.join();
    } else {
      worker_.detach();
    }
  }
  return Ok();
}

Result<std::unique_ptr<Handle>> New(RunOperation run, const WrapperFactory& factory) {
  TAVRIX_ASSIGN_OR_RETURN(auto control, factory(Identity()));
  return std::make_unique<Handle>(std::move(control), std::make_unique<Program>(std::move(run)));
}

Status Control(const std::string& verb, const WrapperFactory& factory) {
  TAVRIX_ASSIGN_OR_RETURN(auto handle, New([](std::stop_token) {}, factory));
  return handle->control().Control(verb == "remove" ? "uninstall" : verb);
}

Status Manager::Control(const std::string& verb) { return svc::Control(verb, factory_); }

Result<platform::ServiceStatus> Manager::QueryStatus() {
  TAVRIX_ASSIGN_OR_RETURN(auto control, factory_(Identity()));
  return control->QueryStatus();
}

Status Manager::Run(platform::ServiceProgram& program) {
  TAVRIX_ASSIGN_OR_RETURN(auto control, factory_(Identity()));
  return control->Run(program);
}

}  // namespace tavrix::svc
