// A small program the process tests start. It works through its arguments as actions:
//
//   out TEXT       TEXT and a line feed on standard output
//   err TEXT       TEXT and a line feed on standard error
//   fill N         N bytes "x" on standard output
//   sleep MS       sleeps MS milliseconds
//   pidfile PATH   writes its process id to PATH
//   waitfile PATH  waits (at most a minute) until PATH exists
//   exit CODE      ends with CODE
//   secret PATH    reads a line with ReadLineNoEcho and writes it (or the error) to PATH,
//                  then on Windows a line "mode BEFORE AFTER" with the console modes
//   line PATH      reads a line with ReadLine and writes it (or the error) to PATH
//   say TEXT       TEXT and a line feed through WriteText, to the console when there is one
//   raw TEXT       TEXT and a line feed as bytes, to the console when there is one
//   cp N           (Windows) sets the console's input and output code pages to N
//   args REST...   every remaining argument on a line of its own
//   env NAME       NAME=VALUE (or NAME unset) and a line feed on standard output
//   cwd            the working folder and a line feed on standard output
//   service        "service" when started as a service, else "interactive", and a line feed
//
// and ends with code 0 after the last one. Started with no arguments (as a service
// manager starts its program), it takes them from TAVRIX_TEST_CHILD_ARGS, separated by
// spaces. Started as the built-in service manager's supervisor, it supervises instead.
#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/env.h"
#include "platform/service.h"

namespace {

std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

long long OwnId() {
#ifdef _WIN32
  return static_cast<long long>(::GetCurrentProcessId());
#else
  return static_cast<long long>(::getpid());
#endif
}

// Standard input and output, or on Windows the console itself when it was not handed over
// as standard handles (as wine does on a pseudo console).
struct Streams {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
};
Streams ConsoleStreams() {
  static Streams streams = [] {
    Streams s;
#ifdef _WIN32
    DWORD mode = 0;
    if (!::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode)) {
      auto open = [](const wchar_t* name, int flags, const char* how) {
        HANDLE h =
            ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
        return ::_fdopen(::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags), how);
      };
      s.in = open(L"CONIN$", _O_RDONLY, "r");
      s.out = open(L"CONOUT$", 0, "w");
    }
#endif
    return s;
  }();
  return streams;
}

void ReadSecret(const std::string& path) {
  std::FILE* in = ConsoleStreams().in;
  std::FILE* out = ConsoleStreams().out;
#ifdef _WIN32
  DWORD before = 0, after = 0;
  HANDLE console = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(in)));
  ::GetConsoleMode(console, &before);
#endif
  auto line = tavrix::platform::ReadLineNoEcho(in, out);
  std::ofstream file(PathOf(path), std::ios::binary);
  file << (line ? *line : "error: " + line.error().text()) << "\n";
#ifdef _WIN32
  ::GetConsoleMode(console, &after);
  file << "mode " << before << " " << after << "\n";
#endif
}

void Put(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
#endif
  if (auto code = tavrix::platform::SuperviseIfSupervisor()) return *code;
  std::vector<std::string> args = tavrix::platform::ProgramArguments(argc, argv);
  if (const char* more = std::getenv("TAVRIX_TEST_CHILD_ARGS"); args.empty() && more != nullptr) {
    std::istringstream words(more);
    for (std::string w; words >> w;) args.push_back(w);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "args") {
      for (size_t j = i + 1; j < args.size(); ++j) Put(stdout, args[j] + "\n");
      return 0;
    }
    if (a == "cwd") {
      Put(stdout, std::filesystem::current_path().string() + "\n");
      continue;
    }
    if (a == "service") {
      Put(stdout, tavrix::platform::IsInteractive() ? "interactive\n" : "service\n");
      continue;
    }
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "test_child: %s needs a value\n", a.c_str());
      return 99;
    }
    const std::string& v = args[++i];
    if (a == "out") {
      Put(stdout, v + "\n");
    } else if (a == "env") {
      const char* value = std::getenv(v.c_str());
      Put(stdout, value != nullptr ? v + "=" + value + "\n" : v + " unset\n");
    } else if (a == "err") {
      Put(stderr, v + "\n");
    } else if (a == "fill") {
      Put(stdout, std::string(std::stoul(v), 'x'));
    } else if (a == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(v)));
    } else if (a == "pidfile") {
      std::ofstream(PathOf(v)) << OwnId();
    } else if (a == "waitfile") {
      auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!std::filesystem::exists(PathOf(v)) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (a == "secret") {
      ReadSecret(v);
    } else if (a == "cp") {
#ifdef _WIN32
      ::SetConsoleOutputCP(static_cast<UINT>(std::stoul(v)));
      ::SetConsoleCP(static_cast<UINT>(std::stoul(v)));
#endif
    } else if (a == "say") {
      (void)tavrix::platform::WriteText(ConsoleStreams().out, v + "\n");
    } else if (a == "raw") {
      Put(ConsoleStreams().out, v + "\n");
    } else if (a == "line") {
      auto line = tavrix::platform::ReadLine(ConsoleStreams().in);
      std::ofstream(PathOf(v), std::ios::binary)
          << (line ? *line : "error: " + line.error().text()) << "\n";
    } else if (a == "exit") {
      return std::stoi(v);
    } else {
      std::fprintf(stderr, "test_child: unknown action %s\n", a.c_str());
      return 99;
    }
  }
  return 0;
}
