// Test helpers: a throw-away certificate authority and server certificate written to a temp
// directory, a gate that holds a server handler until the test opens it, and a bare TLS
// listener that counts the application bytes it receives.
//
// Thread-safety: Gate and RawTlsServer may be used from the test and server threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tavrix::net::testing {

// A CA and a leaf certificate for IP 127.0.0.1 (and no host name) signed by it.
struct TestPki {
  std::string dir;
  std::string ca_pem;     // the CA certificate alone
  std::string chain_pem;  // leaf followed by the CA certificate
  std::string key_pem;    // the leaf's private key
  std::string leaf_der;   // DER of the leaf
  std::string ca_der;     // DER of the CA

  // Generates everything under a new temp directory; aborts the test run on failure.
  static TestPki Create();
  ~TestPki();
};

// A loopback port that nothing listens on (bound once, then released).
int UnusedPort();

class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True if opened within `limit`.
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Accepts one TLS connection on 127.0.0.1, reads one request head, answers 200 with an empty
// body and closes.
class RawTlsServer {
 public:
  RawTlsServer(const std::string& chain_file, const std::string& key_file);
  ~RawTlsServer();
  int port() const { return port_; }
  // Waits for the one connection to end. Afterwards the counters are final.
  void Finish();
  bool handshake_done() const { return handshake_done_; }
  const std::string& received() const { return received_; }

 private:
  void Serve();
  void* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> handshake_done_{false};
  std::string received_;
};

}  // namespace tavrix::net::testing
