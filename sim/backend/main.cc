// backend-sim: the backend stand-in as a program, for the demo and hand testing.
//
//   backend-sim [--port N] [--pairing-code CODE]... [--agent-token TOKEN] [--venue ID]
//               [--config JSON | --poll-seconds N] [--token TOKEN]... [--envelope]
//               [--deliver-once] [--release-key KEY.pem] [--quiet]
//
// Prints the port it listens on (one line), then one line per check-in, command result, order
// event, closed check and table-holds report it receives (see DescribeRequest; a line ends in
// " status=N" when it was not answered with 2xx), and serves until interrupted. Each pairing
// code issues the --agent-token (a generated one when not given) for --venue, with the initial
// remote configuration --config (raw JSON) or, with --poll-seconds, one that sets that poll
// interval. A queued command is delivered with every check-in until its result is posted;
// --deliver-once delivers it with the next check-in only. Releases made over /_sim/releases are
// signed with the Ed25519 key of --release-key (a PEM file as `openssl genpkey` writes it)
// instead of the test key.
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

int Usage() {
  std::fprintf(stderr,
               "usage: backend-sim [--port N] [--pairing-code CODE]... [--agent-token TOKEN] "
               "[--venue ID] [--config JSON | --poll-seconds N] [--token TOKEN]... [--envelope] "
               "[--deliver-once] [--release-key KEY.pem] [--quiet]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tavrix::sim::BackendSimOptions opts;
  std::vector<std::string> codes, tokens;
  std::string venue = "venue-1", agent_token, config;
  bool quiet = false;
  // UTF-8 on every platform.
  const std::vector<std::string> args = tavrix::platform::ProgramArguments(argc, argv);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    auto value = [&]() -> const char* { return i + 1 < args.size() ? args[++i].c_str() : nullptr; };
    if (a == "--port") {
      const char* v = value();
      if (v == nullptr) return Usage();
      opts.port = std::atoi(v);
    } else if (a == "--pairing-code") {
      const char* v = value();
      if (v == nullptr) return Usage();
      codes.emplace_back(v);
    } else if (a == "--token") {
      const char* v = value();
      if (v == nullptr) return Usage();
      tokens.emplace_back(v);
    } else if (a == "--venue") {
      const char* v = value();
      if (v == nullptr) return Usage();
      venue = v;
    } else if (a == "--agent-token") {
      const char* v = value();
      if (v == nullptr) return Usage();
      agent_token = v;
    } else if (a == "--config") {
      const char* v = value();
      if (v == nullptr) return Usage();
      config = v;
    } else if (a == "--poll-seconds") {
      const char* v = value();
      if (v == nullptr || std::atoi(v) <= 0) return Usage();
      config = "{\"revision\":1,\"pollIntervalSeconds\":" + std::to_string(std::atoi(v)) + "}";
    } else if (a == "--release-key") {
      const char* v = value();
      if (v == nullptr) return Usage();
      // The key's base64 lines, without the PEM armour around them.
      const std::string_view path(v);
      std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())));
      std::string line, key;
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && !line.starts_with("-----")) key += line;
      }
      if (key.empty()) {
        std::fprintf(stderr, "backend-sim: no key in %s\n", v);
        return 2;
      }
      opts.release_key = key;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--envelope") {
      opts.envelope = true;
    } else if (a == "--deliver-once") {
      opts.deliver_once = true;
    } else {
      return Usage();
    }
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
