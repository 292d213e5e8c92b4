#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/console.h"

namespace tavrix::platform {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal: what the operator types goes into `master`, and what the terminal
// shows (echo included) comes out of it. The reader sees the other side as a terminal.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    in_ = ::fdopen(::dup(slave_), "r");
    out_ = ::fdopen(::dup(slave_), "w");
    ASSERT_NE(in_, nullptr);
    ASSERT_NE(out_, nullptr);
    ASSERT_TRUE(LocalFlags() & ECHO);
    flags_before_ = LocalFlags();
  }
  void TearDown() override {
    if (in_ != nullptr) std::fclose(in_);
    if (out_ != nullptr) std::fclose(out_);
    ::close(slave_);
    ::close(master_);
  }

  tcflag_t LocalFlags() {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t.c_lflag;
  }

  // Types `keys` once the reader has switched echo off, as a person would after the
  // prompt; keys typed earlier would be echoed by the terminal on arrival.
  void TypeWhenEchoIsOff(const std::string& keys) {
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while ((LocalFlags() & ECHO) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(LocalFlags() & ECHO);
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Everything the terminal has shown so far.
  std::string Shown() {
    std::string shown;
    pollfd p{master_, POLLIN, 0};
    char buf[256];
    while (::poll(&p, 1, 50) > 0) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      shown.append(buf, static_cast<size_t>(n));
    }
    return shown;
  }

  int master_ = -1, slave_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  tcflag_t flags_before_ = 0;
};

TEST_F(PtyTest, ReadsWithoutEchoAndRestoresTheTerminal) {
  std::fputs("RK7 password: ", out_);
  Result<std::string> got;
  std::thread reader([&] { got = ReadLineNoEcho(in_, out_); });
  TypeWhenEchoIsOff("s3cr et\n");
  reader.join();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "s3cr et");
  EXPECT_EQ(LocalFlags(), flags_before_);
  // The prompt (flushed before reading) and the line feed standing in for the one typed;
  // never the secret.
  EXPECT_EQ(Shown(), "RK7 password: \r\n");
}

TEST_F(PtyTest, EndOfInputRestoresTheTerminalToo) {
  Result<std::string> got;
  std::thread reader([&] { got = ReadLineNoEcho(in_, out_); });
  TypeWhenEchoIsOff("\x04");  // Ctrl+D on an empty line
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), ::testing::HasSubstr("end of input"));
  EXPECT_EQ(LocalFlags(), flags_before_);
}

}  // namespace
}  // namespace tavrix::platform
