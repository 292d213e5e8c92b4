// The common ground of the tests that run the built `tavrix` as an agent: a fresh
// installation, an RK7 simulator with the seeded venue (its orders removed) and a backend
// simulator in this process, enrollment with the agent's own verb, and the agent started,
// stopped or killed as a child process. Every wait is a bounded poll, never a fixed sleep.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/backend/server.h"
#include "sim/rk7/server.h"
#include "tests/e2e/process.h"

namespace tavrix::e2e {

// Holds every body in `requests` (what a backend simulator recorded) to the wire contract's
// schema of its endpoint (docs/schemas), failing the test with the request and the faults.
void ExpectBodiesFitTheContract(const std::vector<sim::RecordedRequest>& requests);
// The same for a backend simulator run as a program: `listing` is its GET /_sim/requests.
void ExpectBodiesFitTheContract(const nlohmann::json& listing);

class AgentFixture : public testing::Test {
 protected:
  static constexpr char kPairingCode[] = "PAIR-2026";

  // Starts both simulators and enrolls the installation with `agent_token` and the initial
  // remote configuration `remote_config` (raw JSON). `bootstrap` is written as tavrix.yaml
  // before enrolling (enrollment keeps what it says).
  void Enroll(const std::string& agent_token, const std::string& remote_config,
              const std::string& bootstrap = "updates:\n  manifestUrl: \"\"\n",
              sim::BackendSimOptions opts = {});
  void TearDown() override;

  // Called for every request the backend answered, on the simulator's serving thread.
  virtual void OnAnswer(const sim::RecordedRequest& /*rec*/, int /*status*/) {}

  std::filesystem::path Install() const { return dir_ / "install"; }
  std::filesystem::path DataDir() const { return Install() / "data"; }

  void StartAgent();
  // SIGINT, and the stop must come within 20 s.
  void StopAgent();
  void KillAgent();

  // The last `n` lines of the agent's log.
  std::string LogTail(size_t n) const;
  // Every JSON record of the agent's log whose "msg" is `msg`, oldest first.
  std::vector<nlohmann::json> LogRecords(const std::string& msg) const;
  bool Logged(const std::string& msg) const { return !LogRecords(msg).empty(); }

  // GetOrder requests the agent made for this order so far.
  int Reads(const std::string& guid) const;

  // A command result the agent posted.
  struct Posted {
    std::string id;
    nlohmann::json body;
  };
  // Queues a command for the enrolled agent (see sim::QueuedCommand for redeliveries).
  void Queue(const std::string& id, const std::string& type, const std::string& payload = "",
             int redeliver_after_result = 0);
  std::vector<Posted> Results() const;
  std::vector<Posted> ResultsFor(const std::string& id) const;
  // Waits (up to `limit`) for the n-th result of command `id`; an empty value when none came.
  nlohmann::json AwaitResult(const std::string& id, size_t n = 1,
                             std::chrono::seconds limit = std::chrono::seconds(60));

  // Set before Enroll: more flags for the enroll verb, more environment for every process.
  std::vector<std::string> extra_enroll_flags_;
  std::map<std::string, std::string> extra_env_;

  std::string token_;
  std::filesystem::path dir_, exe_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Child> agent_;
  std::unique_ptr<sim::rk7::Server> rk7_;
  std::unique_ptr<sim::BackendSim> backend_;
};

}  // namespace tavrix::e2e
