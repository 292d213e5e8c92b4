// backend-sim: the backend stand-in as a program, for the demo and hand testing.
//
//   backend-sim [--port N] [--pairing-code CODE]... [--token TOKEN]... [--venue ID]
//               [--envelope]
//
// Prints the port it listens on (one line) and serves until interrupted.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/backend/server.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fprintf(stderr,
               "usage: backend-sim [--port N] [--pairing-code CODE]... [--token TOKEN]... "
               "[--venue ID] [--envelope]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tavrix::sim::BackendSimOptions opts;
  std::vector<std::string> codes, tokens;
  std::string venue = "venue-1";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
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
    } else if (a == "--envelope") {
      opts.envelope = true;
    } else {
      return Usage();
    }
  }
  tavrix::sim::BackendSim sim(opts);
  for (const auto& c : codes) {
    tavrix::sim::PairingGrant g;
    g.venue_public_id = venue;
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
