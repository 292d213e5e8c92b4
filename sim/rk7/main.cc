// rk7-sim: the RK7 cash-server simulator for hand testing and the demo.
//
//   rk7-sim [--host 127.0.0.1] [--port 15151] [--login xml] [--password xml-pass]
//           [--empty] [--cp1251] [--chain] [--quiet]
//
// Prints "port=<n>" and "fingerprint=<sha256 hex>" once serving, then one line per request,
// and runs until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "sim/rk7/server.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fprintf(stderr,
               "usage: rk7-sim [--host H] [--port N] [--login L] [--password P] [--empty] "
               "[--cp1251] [--chain] [--quiet]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tavrix::sim::rk7::Options opts;
  opts.port = 15151;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--host") {
      if (!value(opts.host)) return Usage();
    } else if (a == "--port") {
      if (!value(v)) return Usage();
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      if (*end != '\0' || p < 0 || p > 65535) return Usage();
      opts.port = static_cast<int>(p);
    } else if (a == "--login") {
      if (!value(opts.login)) return Usage();
    } else if (a == "--password") {
      if (!value(opts.password)) return Usage();
    } else if (a == "--empty") {
      opts.seed = false;
    } else if (a == "--cp1251") {
      opts.reply_cp1251 = true;
    } else if (a == "--chain") {
      opts.chain = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      return Usage();
    }
  }
  if (!quiet) {
    opts.on_request = [](const tavrix::sim::rk7::RecordedRequest& r) {
      std::printf("%s %s cmd=%s user=%s authorized=%s bytes=%zu\n", r.method.c_str(),
                  r.path.c_str(), r.cmd.c_str(), r.user.c_str(), r.authorized ? "yes" : "no",
                  r.raw.size());
      std::fflush(stdout);
    };
  }
  tavrix::sim::rk7::Server server(opts);
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "rk7-sim: %s\n", st.error().text().c_str());
    return 1;
  }
  std::printf("port=%d\nfingerprint=%s\n", server.Port(), server.Fingerprint().c_str());
  std::fflush(stdout);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (g_stop == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  server.Stop();
  return 0;
}
