// Runs a child process with its own environment and captured output, for the binary tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tavrix::e2e {

struct Outcome {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  bool timed_out = false;
  std::string out, err;
};

class Child {
 public:
  // Starts `exe` with `args` in `cwd`; the environment is the test's own with `env` applied
  // (an empty value removes the variable). Standard input is /dev/null.
  Child(const std::filesystem::path& exe, const std::vector<std::string>& args,
        const std::filesystem::path& cwd, const std::map<std::string, std::string>& env);
  ~Child();
  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Standard output written so far (for a server that prints its port on start).
  std::string Output() const;
  // Waits for the exit, killing the child after `limit`.
  Outcome Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_path_, err_path_;
  bool waited_ = false;
};

Outcome RunProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                   const std::filesystem::path& cwd,
                   const std::map<std::string, std::string>& env = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(30));

std::string Slurp(const std::filesystem::path& p);
// The last `n` lines of a text file.
std::string FileTail(const std::filesystem::path& p, size_t n);
// Every JSON record of a log file whose "msg" is `msg`, oldest first.
std::vector<nlohmann::json> LogRecordsIn(const std::filesystem::path& log, const std::string& msg);
// The value of a "key=value" line of a program's output; empty when there is none.
std::string OutputField(const std::string& out, const std::string& key);

// A fresh installation folder `<tmp>/<name>-<pid>` (name it after the test) with the binary
// copied into its "install" folder, and the environment that keeps the binary's
// machine key and service manager inside the folder.
struct Installation {
  std::filesystem::path dir, exe;
  std::map<std::string, std::string> env;
};
Installation NewInstallation(const std::string& name, const std::filesystem::path& binary);
// The same under `root`, with the binary in its subfolder `install`.
Installation NewInstallation(const std::string& name, const std::filesystem::path& binary,
                             const std::filesystem::path& root, const std::string& install);

// The programs under test and how they are started. By default the Linux build's; with
// TAVRIX_E2E_WINDOWS_BUILD naming a Windows build folder (absolute), that folder's
// executables, each started under wine (in the prefix WINEPREFIX names). Tests that run
// against either build take every program, command and installation path from here.
struct Launcher {
  std::filesystem::path windows_build;  // empty for the Linux build
  std::filesystem::path agent, rk7_sim, backend_sim;

  // The launcher the environment asks for.
  static Launcher FromEnvironment();
  bool windows() const { return !windows_build.empty(); }

  // What is executed to run `program` with `args`: the program itself, or wine with both.
  struct Command {
    std::filesystem::path exe;
    std::vector<std::string> args;
  };
  Command For(const std::filesystem::path& program, const std::vector<std::string>& args) const;
  // The folder new installations go in: the temporary folder, or the prefix's drive C.
  std::filesystem::path Root() const;
  // `p` (under Root()) as the program sees it: itself, or its C:\ path under wine.
  std::string Seen(const std::filesystem::path& p) const;
  // A program's console text with Windows line ends made plain ones.
  std::string Text(std::string s) const;
  // A fresh installation `Root()/<name>-<pid>` with the agent copied into its subfolder
  // `install` (the Linux build's machine key and service manager stay inside the folder).
  Installation NewInstallation(const std::string& name, const std::string& install) const;
};

// A child on a pseudo-terminal, for dialogues that behave differently on a console (a
// password read without echo). Its standard input, output and error are the terminal, so
// the output holds what the terminal echoed as well as what the child wrote.
class PtyChild {
 public:
  // As Child, but with the terminal for standard input, output and error.
  PtyChild(const std::filesystem::path& exe, const std::vector<std::string>& args,
           const std::filesystem::path& cwd, const std::map<std::string, std::string>& env);
  ~PtyChild();
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  // Reads until the output since `from` contains `text`, or `limit` passes; true if it does.
  bool ReadUntil(const std::string& text, size_t from = 0,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Types `s` at the terminal.
  void Type(const std::string& s);
  // True while the terminal echoes what is typed.
  bool Echoing() const;
  // Reads to the end and waits for the exit, killing the child after `limit`. `err` stays
  // empty: standard error went to the terminal too.
  Outcome Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Everything read from the terminal so far.
  const std::string& output() const { return output_; }

 private:
  // Reads what is available within `wait`; false at the end of the output.
  bool ReadSome(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int master_ = -1;
  bool waited_ = false;
  std::string output_;
};

// Polls `cond` every 20 ms until it holds or `limit` passes.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    struct timespec ts {
      0, 20'000'000
    };
    nanosleep(&ts, nullptr);
  }
  return cond();
}

}  // namespace tavrix::e2e
