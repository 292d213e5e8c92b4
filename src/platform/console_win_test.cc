// Pseudo consoles are declared for Windows 10 1809 and later only.
#undef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000006
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir_testing.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/sysinfo.h"

namespace tavrix::platform {
namespace {

// The test child reads a line through ReadLineNoEcho from a pseudo console, as an operator
// would type it; whatever the console shows comes out of `screen_`.
class PseudoConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HANDLE keys_r = nullptr, screen_w = nullptr;
    ASSERT_TRUE(::CreatePipe(&keys_r, &keys_, nullptr, 0));
    ASSERT_TRUE(::CreatePipe(&screen_, &screen_w, nullptr, 0));
    HRESULT hr = ::CreatePseudoConsole({80, 25}, keys_r, screen_w, 0, &console_);
    // The console keeps its own copies.
    ::CloseHandle(keys_r);
    ::CloseHandle(screen_w);
    if (FAILED(hr)) GTEST_SKIP() << "no pseudo console here: " << hr;
    reader_ = std::thread([this] {
      char buf[4096];
      DWORD n = 0;
      while (::ReadFile(screen_, buf, sizeof buf, &n, nullptr) && n > 0) shown_.append(buf, n);
    });
  }
  void TearDown() override {
    if (child_ != nullptr) {
      ::TerminateProcess(child_, 1);
      ::CloseHandle(child_);
    }
    if (console_ != nullptr) ::ClosePseudoConsole(console_);
    if (reader_.joinable()) reader_.join();
    ::CloseHandle(keys_);
    ::CloseHandle(screen_);
  }

  // Starts the child on the pseudo console.
  void StartChild(const std::wstring& args) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrs_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs_.data());
    EXPECT_TRUE(::InitializeProcThreadAttributeList(list, 1, 0, &size));
    EXPECT_TRUE(::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console_,
                                            sizeof console_, nullptr, nullptr));
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    // No standard handles of ours: the child takes the pseudo console's.
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.lpAttributeList = list;
    auto exe = ExecutableDir() / "platform_test_child.exe";
    std::wstring cmd = L"\"" + exe.native() + L"\" " + args;
    PROCESS_INFORMATION pi{};
    BOOL ok =
        ::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                         EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi);
    ::DeleteProcThreadAttributeList(list);
    ASSERT_TRUE(ok) << ::GetLastError();
    ::CloseHandle(pi.hThread);
    child_ = pi.hProcess;
  }

  void Type(std::string_view keys) {
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(keys_, keys.data(), static_cast<DWORD>(keys.size()), &n, nullptr));
  }

  HPCON console_ = nullptr;
  HANDLE child_ = nullptr;
  HANDLE keys_ = nullptr, screen_ = nullptr;
  std::thread reader_;
  std::string shown_;
  std::vector<char> attrs_;
};

TEST_F(PseudoConsoleTest, ReadsWithoutEchoAndRestoresTheConsoleMode) {
  TempDir dir("tavrix-console");
  auto result = dir.path() / "secret.txt";
  auto started = dir.path() / "pid";
  ASSERT_NO_FATAL_FAILURE(
      StartChild(L"pidfile \"" + started.native() + L"\" secret \"" + result.native() + L"\""));
  // Typed once the child runs. The console shows keys only as a read takes them, so keys
  // that arrive just before the read starts stay hidden too.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Exists(started) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Type("p\xc3\xa4ss w\xc3\xb6rt\r");
  ASSERT_EQ(::WaitForSingleObject(child_, 20000), WAIT_OBJECT_0);

  auto text = ReadFile(result);
  ASSERT_TRUE(text) << text.error().text();
  std::vector<std::string> lines;
  std::istringstream split(*text);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u) << *text;
  EXPECT_EQ(lines[0], "p\xc3\xa4ss w\xc3\xb6rt");
  // "mode BEFORE AFTER": echo was on and is on again.
  std::istringstream mode(lines[1]);
  std::string word;
  unsigned long before = 0, after = 0;
  mode >> word >> before >> after;
  EXPECT_NE(before & ENABLE_ECHO_INPUT, 0u) << lines[1];
  EXPECT_EQ(after, before);

  ::ClosePseudoConsole(console_);
  console_ = nullptr;
  reader_.join();
  EXPECT_EQ(shown_.find("ss w"), std::string::npos) << shown_;
}

// In a Cyrillic code page (1251) the console shows what the agent writes as it was meant: an
// em dash and Cyrillic through WriteText come out whole, while the same UTF-8 bytes written
// as they are would be read in the code page. A Cyrillic answer typed at a prompt arrives as
// UTF-8.
TEST_F(PseudoConsoleTest, TextAndAnswersStayWholeInACyrillicCodePage) {
  TempDir dir("tavrix-console");
  auto answer = dir.path() / "answer.txt";
  auto started = dir.path() / "pid";
  const std::wstring said =
      L"\u0421\u0442\u0430\u0442\u0443\u0441 \u2014 \u041e\u041a";  // Статус — ОК
  ASSERT_NO_FATAL_FAILURE(StartChild(L"cp 1251 say \"" + said + L"\" raw \"" + said +
                                     L"\" pidfile \"" + started.native() + L"\" line \"" +
                                     answer.native() + L"\""));
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Exists(started) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Type("\xd0\x9b\xd0\xbe\xd0\xb3\xd0\xb8\xd0\xbd\r");  // Логин
  ASSERT_EQ(::WaitForSingleObject(child_, 20000), WAIT_OBJECT_0);
  DWORD code = 99;
  ::GetExitCodeProcess(child_, &code);
  EXPECT_EQ(code, 0u);

  auto text = ReadFile(answer);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "\xd0\x9b\xd0\xbe\xd0\xb3\xd0\xb8\xd0\xbd\n");

  ::ClosePseudoConsole(console_);
  console_ = nullptr;
  reader_.join();
  // The pseudo console passes the screen on as UTF-8.
  const std::string utf8 =
      "\xd0\xa1\xd1\x82\xd0\xb0\xd1\x82\xd1\x83\xd1\x81 \xe2\x80\x94 \xd0\x9e\xd0\x9a";
  const size_t first = shown_.find(utf8);
  EXPECT_NE(first, std::string::npos) << shown_;
  // The raw copy was read as windows-1251 and is not shown as written.
  EXPECT_EQ(shown_.find(utf8, first + 1), std::string::npos) << shown_;
}

// Redirected to a file, text stays UTF-8 byte for byte, after what the stream had buffered.
TEST(ConsoleTextTest, RedirectedTextIsWrittenByteForByte) {
  TempDir dir("tavrix-console");
  const auto path = dir.path() / "out.txt";
  std::FILE* f = ::_wfopen(path.c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(IsConsole(f));
  std::fputs("first ", f);
  ASSERT_TRUE(WriteText(f, "\xd0\xa1\xd1\x82 \xe2\x80\x94 ok\n"));
  std::fclose(f);
  EXPECT_EQ(ReadFile(path).value_or(""), "first \xd0\xa1\xd1\x82 \xe2\x80\x94 ok\n");
}

}  // namespace
}  // namespace tavrix::platform
