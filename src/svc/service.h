// The service host: the agent's service identity, the program the service manager drives,
// the operator's service verbs and the status queries the update applier needs.
//
// Thread-safety: Program::Start and Program::Stop may be called from different threads;
// everything else is used from one thread.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "platform/service.h"

namespace tavrix::svc {

inline constexpr char kServiceName[] = "pellar-rk7-tavrix";
inline constexpr char kDisplayName[] = "Pellar r_keeper 7 Tavrix";
inline constexpr char kDescription[] =
    "Pellar POS agent: connects the local r_keeper 7 cash server to the Pellar backend "
    "(outbound HTTPS only).";

// The run operation: runs until the token's stop is requested.
using RunOperation = std::function<void(std::stop_token)>;

// Makes the platform's service-control wrapper; replaced in tests.
using WrapperFactory = std::function<Result<std::unique_ptr<platform::ServiceControl>>(
    const platform::ServiceConfig&)>;

platform::ServiceConfig Identity();

// What the service manager drives: Start launches the run operation on its own thread with a
// fresh stop source; Stop requests the stop and waits until the operation returned or 15
// seconds passed, whichever comes first, and succeeds in both cases.
class Program : public platform::ServiceProgram {
 public:
  static constexpr auto kStopLimit = std::chrono::seconds(15);

  explicit Program(RunOperation run, Clock& clock = SystemClock());
  ~Program() override;

  Status Start() override;
  Status Stop() override;

 private:
  RunOperation run_;
  Clock& clock_;
  Mutex mu_;
  std::stop_source stop_ GUARDED_BY(mu_);
  std::shared_ptr<WakeSignal> done_ GUARDED_BY(mu_);
  std::shared_ptr<std::atomic<bool>> finished_ GUARDED_BY(mu_);
  std::thread worker_ GUARDED_BY(mu_);
};

// A service handle: the wrapper configured with the identity and a Program.
class Handle {
 public:
  Handle(std::unique_ptr<platform::ServiceControl> control, std::unique_ptr<Program> program)
      : control_(std::move(control)), program_(std::move(program)) {}
  // Runs this process as the service until the service manager stops it.
  Status Run() { return control_->Run(*program_); }
  platform::ServiceControl& control() { return *control_; }

 private:
  std::unique_ptr<platform::ServiceControl> control_;
  std::unique_ptr<Program> program_;
};

Result<std::unique_ptr<Handle>> New(RunOperation run,
                                    const WrapperFactory& factory = platform::NewServiceControl);

// Performs a service verb ("install", "start", "stop", "remove"); "remove" is the wrapper's
// "uninstall". The wrapper's error is returned unchanged.
Status Control(const std::string& verb,
               const WrapperFactory& factory = platform::NewServiceControl);

// The agent's installed service as the update applier and the status verb drive it. Every
// call opens the wrapper afresh, so each answer is the service manager's at that moment.
class Manager : public platform::ServiceControl {
 public:
  explicit Manager(WrapperFactory factory = platform::NewServiceControl)
      : factory_(std::move(factory)) {}
  // As the function Control above ("remove" is "uninstall").
  Status Control(const std::string& verb) override;
  Result<platform::ServiceStatus> QueryStatus() override;
  Status Run(platform::ServiceProgram& program) override;

  bool Installed() { return platform::ServiceInstalled(*this); }
  bool Running() { return platform::ServiceRunning(*this); }
  Status Start() { return Control("start"); }
  Status Stop() { return Control("stop"); }

 private:
  WrapperFactory factory_;
};

}  // namespace tavrix::svc
