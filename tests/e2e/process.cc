#include "tests/e2e/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavrix::e2e {

extern "C" char** environ;

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string FileTail(const std::filesystem::path& p, size_t n) {
  std::istringstream in(Slurp(p));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string out;
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
    out += lines[i] + "\n";
  }
  return out;
}

std::vector<nlohmann::json> LogRecordsIn(const std::filesystem::path& log, const std::string& msg) {
  std::vector<nlohmann::json> out;
  std::istringstream in(Slurp(log));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "") == msg) out.push_back(std::move(j));
  }
  return out;
}

std::string OutputField(const std::string& out, const std::string& key) {
  // At the start of the output or of a line.
  size_t at = 0;
  const std::string marker = key + "=";
  while ((at = out.find(marker, at)) != std::string::npos && at != 0 && out[at - 1] != '\n') {
    ++at;
  }
  if (at == std::string::npos) return "";
  at += marker.size();
  return out.substr(at, out.find('\n', at) - at);
}

namespace {

// The test's own environment with `env` applied (an empty value removes the variable).
std::vector<std::string> MergedEnv(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
  return envs;
}

// In the forked child: changes to `cwd`, unblocks signals and executes `exe`.
[[noreturn]] void ExecIn(const std::filesystem::path& exe, const std::vector<std::string>& args,
                         const std::filesystem::path& cwd, std::vector<std::string>& envs) {
  if (chdir(cwd.c_str()) != 0) _exit(126);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  execve(exe.c_str(), argv.data(), envp.data());
  _exit(127);
}

// Waits for `pid` to exit until `until`, then kills it. False when it had to be killed.
bool WaitForExit(pid_t pid, std::chrono::steady_clock::time_point until, int* status) {
  while (waitpid(pid, status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

Child::Child(const std::filesystem::path& exe, const std::vector<std::string>& args,
             const std::filesystem::path& cwd, const std::map<std::string, std::string>& env) {
  static int seq = 0;
  auto base = std::filesystem::temp_directory_path() /
              ("tavrix-e2e-out-" + std::to_string(getpid()) + "-" + std::to_string(++seq));
  out_path_ = base.string() + ".out";
  err_path_ = base.string() + ".err";
  std::vector<std::string> envs = MergedEnv(env);
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    ExecIn(exe, args, cwd, envs);
  }
}

Child::~Child() {
  if (!waited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove(out_path_, ec);
  std::filesystem::remove(err_path_, ec);
}

void Child::Signal(int sig) { kill(pid_, sig); }

std::string Child::Output() const { return Slurp(out_path_); }

Outcome Child::Wait(std::chrono::milliseconds limit) {
  Outcome o;
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  o.timed_out = !WaitForExit(pid_, until, &status);
  waited_ = true;
  if (!o.timed_out && WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
  o.out = Slurp(out_path_);
  o.err = Slurp(err_path_);
  return o;
}

Outcome RunProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                   const std::filesystem::path& cwd, const std::map<std::string, std::string>& env,
                   std::chrono::milliseconds limit) {
  Child c(exe, args, cwd, env);
  return c.Wait(limit);
}

Installation NewInstallation(const std::string& name, const std::filesystem::path& binary) {
  return NewInstallation(name, binary, std::filesystem::temp_directory_path(), "install");
}

Installation NewInstallation(const std::string& name, const std::filesystem::path& binary,
                             const std::filesystem::path& root, const std::string& install) {
  namespace fs = std::filesystem;
  Installation in;
  in.dir = root / (name + "-" + std::to_string(getpid()));
  fs::remove_all(in.dir);
  fs::create_directories(in.dir / install);
  in.exe = in.dir / install / binary.filename();
  fs::copy_file(binary, in.exe);
  in.env = {{"TAVRIX_MACHINE_KEY_FILE", (in.dir / "machine.key").string()},
            {"TAVRIX_SERVICE_ROOT", (in.dir / "services").string()},
            {"TAVRIX_SERVICE_NAME", ""},
            {"INVOCATION_ID", ""}};
  return in;
}

namespace {

// `name` found in the folders of PATH, or `name` itself when none has it.
std::filesystem::path FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

std::filesystem::path WinePrefix() {
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix != nullptr && *prefix != '\0') return prefix;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "") / ".wine";
}

}  // namespace

Launcher Launcher::FromEnvironment() {
  Launcher l;
  const char* build = std::getenv("TAVRIX_E2E_WINDOWS_BUILD");
  if (build != nullptr && *build != '\0') {
    l.windows_build = build;
    l.agent = l.windows_build / "tavrix.exe";
    l.rk7_sim = l.windows_build / "sim" / "rk7" / "rk7-sim.exe";
    l.backend_sim = l.windows_build / "sim" / "backend" / "backend-sim.exe";
    return l;
  }
  l.agent = TAVRIX_BINARY;
  l.rk7_sim = RK7_SIM_BINARY;
  l.backend_sim = BACKEND_SIM_BINARY;
  return l;
}

Launcher::Command Launcher::For(const std::filesystem::path& program,
                                const std::vector<std::string>& args) const {
  if (!windows()) return {program, args};
  Command c{FindInPath("wine"), {program.string()}};
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
}

std::filesystem::path Launcher::Root() const {
  return windows() ? WinePrefix() / "drive_c" : std::filesystem::temp_directory_path();
}

std::string Launcher::Seen(const std::filesystem::path& p) const {
  if (!windows()) return p.string();
  // Drive C is the prefix's drive_c folder; wine shows the rest of the file system as Z:.
  std::filesystem::path rel = p.lexically_relative(WinePrefix() / "drive_c");
  std::string out = !rel.empty() && *rel.begin() != ".." ? "C:/" + rel.string() : "Z:" + p.string();
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string Launcher::Text(std::string s) const {
  if (windows()) std::erase(s, '\r');
  return s;
}

Installation Launcher::NewInstallation(const std::string& name, const std::string& install) const {
  Installation in = e2e::NewInstallation(name, agent, Root(), install);
  // Under wine the agent seals with DPAPI and registers with wine's service manager.
  if (windows()) in.env.clear();
  return in;
}

}  // namespace tavrix::e2e

namespace tavrix::e2e {

PtyChild::PtyChild(const std::filesystem::path& exe, const std::vector<std::string>& args,
                   const std::filesystem::path& cwd,
                   const std::map<std::string, std::string>& env) {
  std::vector<std::string> envs = MergedEnv(env);
  pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ == 0) ExecIn(exe, args, cwd, envs);
}

PtyChild::~PtyChild() {
  if (!waited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

bool PtyChild::ReadSome(std::chrono::milliseconds wait) {
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
  char buf[4096];
  ssize_t n = read(master_, buf, sizeof buf);
  if (n <= 0) return false;  // EIO once the child's side is closed
  output_.append(buf, static_cast<size_t>(n));
  return true;
}

bool PtyChild::ReadUntil(const std::string& text, size_t from, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (output_.find(text, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (!ReadSome(std::chrono::milliseconds(50)))
      return output_.find(text, from) != std::string::npos;
  }
  return true;
}

void PtyChild::Type(const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(master_, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool PtyChild::Echoing() const {
  termios t{};
  return tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

Outcome PtyChild::Wait(std::chrono::milliseconds limit) {
  Outcome o;
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until && ReadSome(std::chrono::milliseconds(50))) {
  }
  int status = 0;
  o.timed_out = !WaitForExit(pid_, until, &status);
  waited_ = true;
  if (!o.timed_out && WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
  o.out = output_;
  return o;
}

}  // namespace tavrix::e2e
