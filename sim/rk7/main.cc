// rk7-sim: the RK7 cash-server simulator for hand testing and the demo.
//
//   rk7-sim [--host 127.0.0.1] [--port 15151] [--login xml] [--password xml-pass]
//           [--empty] [--cp1251] [--chain] [--quiet] [--demo-orders]
//
// (--help lists them; exit 2 on a wrong command line.)
// Prints "port=<n>" and "fingerprint=<sha256 hex>" once serving, then one line per request,
// and runs until interrupted. With --demo-orders the till's staff works on a timer for about
// half a minute: reservation-stamped orders are opened, billed, paid and closed a few seconds
// apart, with one unstamped order, one closed at once (before an agent started with the
// simulator could see it open) and one deleted, each step printed as a "demo: ..." line. The staff
// is also reachable over HTTP under /_sim/ (see sim/rk7/server.h).
#include <CLI/CLI.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "sim/rk7/server.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

using tavrix::sim::rk7::Restaurant;
using tavrix::sim::rk7::Server;

void Say(const std::string& line) {
  std::printf("demo: %s\n", line.c_str());
  std::fflush(stdout);
}

// One waiter's order from opening to closing, as the demo's steps drive it.
struct DemoOrder {
  std::string ref, code, table, guid;
};

// The demo's till: each step runs at its second after start, under the server's lock.
void RunDemo(std::stop_token stop, Server& server) {
  DemoOrder a{"R-1001", "K-1001", "3", ""}, b{"R-1002", "K-1002", "4", ""};
  DemoOrder c{"", "", "11", ""}, d{"R-1003", "K-1003", "12", ""}, e{"R-1004", "K-1004", "1", ""};
  auto open = [](Restaurant& r, DemoOrder& o, int guests) {
    o.guid = r.OpenOrder(o.table, guests);
    if (!o.ref.empty()) {
      r.SetExtProp(o.guid, "posReserveRef", o.ref);
      r.SetExtProp(o.guid, "reservationCode", o.code);
    }
    Say("opened " + (o.ref.empty() ? std::string("an unstamped order") : o.ref) + " on table " +
        o.table + " " + o.guid);
  };
  struct Step {
    int at;
    std::function<void(Restaurant&)> run;
  };
  std::vector<Step> steps = {
      // Before the agent's first poll: only the sweep of all orders can find this one.
      {0,
       [&](Restaurant& r) {
         open(r, d, 2);
         r.AddDish(d.guid, "104", 2000);
         r.PrintBill(d.guid);
         r.CloseOrder(d.guid, "Банковская карта");
         Say(d.ref + ": billed, paid and closed at once");
       }},
      {3, [&](Restaurant& r) { open(r, a, 2); }},
      {5,
       [&](Restaurant& r) {
         r.AddDish(a.guid, "101", 2000);
         r.AddDish(a.guid, "103", 2000);
         Say(a.ref + ": two borscht, two teas");
       }},
      {7,
       [&](Restaurant& r) {
         open(r, b, 4);
         r.AddDish(b.guid, "102", 3000);
         open(r, c, 1);
         r.AddDish(c.guid, "104", 1000);
       }},
      {10,
       [&](Restaurant& r) {
         r.PrintBill(a.guid);
         Say(a.ref + ": bill printed");
       }},
      {13,
       [&](Restaurant& r) {
         r.CloseOrder(a.guid, "Наличные");
         Say(a.ref + ": paid in cash and closed");
       }},
      {15,
       [&](Restaurant& r) {
         r.PrintBill(b.guid);
         r.Pay(b.guid, "Банковская карта", 100000);
         Say(b.ref + ": bill printed, 1000.00 paid by card");
       }},
      {18,
       [&](Restaurant& r) {
         r.CloseOrder(b.guid, "Наличные");
         r.CloseOrder(c.guid, "Наличные");
         Say(b.ref + " and the unstamped order: closed");
       }},
      {22, [&](Restaurant& r) { open(r, e, 3); }},
      {25,
       [&](Restaurant& r) {
         r.DeleteOrder(e.guid);
         Say(e.ref + ": deleted by the manager (guests did not come)");
       }},
  };
  std::mutex mu;
  std::condition_variable_any cv;
  auto start = std::chrono::steady_clock::now();
  for (auto& step : steps) {
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, start + std::chrono::seconds(step.at), [] { return false; });
    if (stop.stop_requested()) return;
    server.WithRestaurant([&](Restaurant& r) { step.run(r); });
  }
  Say("done");
}

}  // namespace

int main(int argc, char** argv) {
  tavrix::sim::rk7::Options opts;
  opts.port = 15151;
  bool quiet = false, demo = false;
  CLI::App app{"The RK7 cash-server simulator: HTTPS on the loopback address, a seeded restaurant.",
               "rk7-sim"};
  app.add_option("--host", opts.host, "address to listen on (loopback only)")
      ->capture_default_str();
  app.add_option("--port", opts.port, "port to listen on (0: any free one)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  app.add_option("--login", opts.login, "the XML interface's login")->capture_default_str();
  app.add_option("--password", opts.password, "the XML interface's password")
      ->capture_default_str();
  app.add_flag_function(
      "--empty", [&](int64_t) { opts.seed = false; }, "start with an empty restaurant");
  app.add_flag("--cp1251", opts.reply_cp1251, "answer in windows-1251");
  app.add_flag("--chain", opts.chain, "serve a certificate chain instead of a self-signed one");
  app.add_flag("--quiet", quiet, "print no line per request");
  app.add_flag("--demo-orders", demo, "let the demo's staff work the till for half a minute");
  // UTF-8 on every platform (a Cyrillic password under Windows as well).
  std::vector<std::string> args = tavrix::platform::ProgramArguments(argc, argv);
  std::vector<const char*> cargs = {"rk7-sim"};
  for (const std::string& a : args) cargs.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(cargs.size()), cargs.data());
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;  // help, or a wrong command line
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
  std::jthread demo_thread;
  if (demo) demo_thread = std::jthread([&](std::stop_token st) { RunDemo(st, server); });
  while (g_stop == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (demo_thread.joinable()) {
    demo_thread.request_stop();
    demo_thread.join();
  }
  server.Stop();
  return 0;
}
