// backend-sim: the backend stand-in as a program, for the demo and hand testing.
//
//   backend-sim [--port N] [--pairing-code CODE]... [--agent-token TOKEN] [--venue ID]
//               [--config JSON | --poll-seconds N] [--token TOKEN]... [--envelope]
//               [--deliver-once] [--release-key KEY.pem] [--quiet]
//
// (--help lists them; exit 2 on a wrong command line.)
// Prints the port it listens on (one line), then one line per check-in, command result, order
// event, closed check and table-holds report it receives (see DescribeRequest; a line ends in
// " status=N" when it was not answered with 2xx), and serves until interrupted. Each pairing
// code issues the --agent-token (a generated one when not given) for --venue, with the initial
// remote configuration --config (raw JSON) or, with --poll-seconds, one that sets that poll
// interval. A queued command is delivered with every check-in until its result is posted;
// --deliver-once delivers it with the next check-in only. Releases made over /_sim/releases are
// signed with the Ed25519 key of --release-key (a PEM file as `openssl genpkey` writes it)
// instead of the test key.
#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "sim/backend/server.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  tavrix::sim::BackendSimOptions opts;
  std::vector<std::string> codes, tokens;
  std::string venue = "venue-1", agent_token, config;
  bool quiet = false;
  int poll_seconds = 0;
  std::string release_key_file;
  CLI::App app{
      "The backend simulator: HTTP on the loopback address, every endpoint the agent calls.",
      "backend-sim"};
  app.add_option("--port", opts.port, "port to listen on (0: any free one)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--pairing-code", codes, "a pairing code that enrolls (repeatable)");
  app.add_option("--agent-token", agent_token,
                 "the token each pairing code issues (default: a generated one)");
  app.add_option("--venue", venue, "the venue the pairing codes belong to")->capture_default_str();
  auto* config_opt =
      app.add_option("--config", config, "the initial remote configuration, raw JSON");
  app.add_option("--poll-seconds", poll_seconds,
                 "an initial remote configuration that sets this poll interval")
      ->check(CLI::Range(1, 86400))
      ->excludes(config_opt);
  app.add_option("--token", tokens, "an agent token accepted without enrolling (repeatable)");
  app.add_flag("--envelope", opts.envelope, "answer in the data envelope");
  app.add_flag("--deliver-once", opts.deliver_once,
               "deliver a queued command with the next check-in only");
  app.add_option("--release-key", release_key_file,
                 "sign the releases of /_sim/releases with this Ed25519 key (PEM) instead of the "
                 "test key");
  app.add_flag("--quiet", quiet, "print no line per request");
  // UTF-8 on every platform.
  const std::vector<std::string> args = tavrix::platform::ProgramArguments(argc, argv);
  std::vector<const char*> cargs = {"backend-sim"};
  for (const std::string& a : args) cargs.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(cargs.size()), cargs.data());
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;  // help, or a wrong command line
  }
  if (!release_key_file.empty()) {
    // The key's base64 lines, without the PEM armour around them.
    std::ifstream in(
        std::filesystem::path(std::u8string(release_key_file.begin(), release_key_file.end())));
    std::string line, key;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && !line.starts_with("-----")) key += line;
    }
    if (key.empty()) {
      std::fprintf(stderr, "backend-sim: no key in %s\n", release_key_file.c_str());
      return 2;
    }
    opts.release_key = key;
  }
  if (poll_seconds > 0) {
    config = "{\"revision\":1,\"pollIntervalSeconds\":" + std::to_string(poll_seconds) + "}";
  }
  if (!quiet) {
    opts.on_answer = [](const tavrix::sim::RecordedRequest& rec, int status) {
      for (const auto& line : tavrix::sim::DescribeRequest(rec)) {
        if (status >= 200 && status < 300) {
          std::printf("%s\n", line.c_str());
        } else {
          std::printf("%s status=%d\n", line.c_str(), status);
        }
      }
      std::fflush(stdout);
    };
  }
  tavrix::sim::BackendSim sim(opts);
  for (const auto& c : codes) {
    tavrix::sim::PairingGrant g;
    g.agent_token = agent_token;
    g.venue_public_id = venue;
    g.config = config;
    sim.AddPairingCode(c, g);
  }
  for (const auto& t : tokens) sim.AddAgent(t);
  if (!sim.Start()) {
    std::fprintf(stderr, "backend-sim: cannot listen on port %d\n", opts.port);
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::printf("%d\n", sim.port());
  std::fflush(stdout);
  while (g_stop == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sim.Stop();
  return 0;
}
