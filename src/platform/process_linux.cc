#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "base/time.h"
#include "platform/process.h"

extern char** environ;

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string ErrnoText(int err) { return std::strerror(err); }

// Moves a new descriptor above the standard ones. With 0, 1 or 2 closed in our process a
// fresh descriptor can take one of their numbers, and placing the child's standard
// streams would then overwrite it before it is used.
int AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return high;
}

Status OpenNull(Fd& fd, const fs::path& exe) {
  fd.Reset(AboveStandard(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (!fd.valid()) return Failf("start {}: open /dev/null: {}", exe.string(), ErrnoText(errno));
  return Ok();
}

Status MakePipe(Fd& read_end, Fd& write_end, const fs::path& exe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Failf("start {}: create pipe: {}", exe.string(), ErrnoText(errno));
  }
  read_end.Reset(AboveStandard(fds[0]));
  write_end.Reset(AboveStandard(fds[1]));
  if (!read_end.valid() || !write_end.valid()) {
    return Failf("start {}: create pipe: {}", exe.string(), ErrnoText(errno));
  }
  return Ok();
}

// argv for exec: the executable path, then the arguments; points into the given strings.
std::vector<char*> Argv(const fs::path& exe, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// In a forked child, before exec: handlers are reset by exec anyway, but ignored signals
// and the blocked mask (threads that turn signals into stop requests block them) would be
// inherited and leave the new program deaf to SIGTERM or SIGPIPE. Async-signal-safe.
void ResetSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Reads all complete writes: the whole pipe (non-blocking) until it is empty or closed.
// Gives false once the writing side is closed.
bool Drain(int fd, const RunOptions& options, RunResult& result) {
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t room = options.output_limit - std::min(options.output_limit, result.output.size());
      size_t keep = std::min(room, static_cast<size_t>(n));
      result.output.append(buf, keep);
      if (keep < static_cast<size_t>(n)) result.output_truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // end of output, or an error that ends reading it
  }
}

// Our environment with `changes` applied, as NAME=VALUE entries.
std::vector<std::string> Environment(
    const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced =
        std::any_of(changes.begin(), changes.end(), [&](const auto& c) { return c.first == name; });
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) out.push_back(name + "=" + value);
  return out;
}

void KillAndReap(pid_t pid) {
  // The child leads its own process group; whatever it started goes with it.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int64_t CurrentProcessId() { return ::getpid(); }

Result<int64_t> StartDetached(const fs::path& executable, const std::vector<std::string>& args,
                              const fs::path& output_file) {
  return StartDetached(executable, args, DetachOptions{.output_file = output_file});
}

Result<int64_t> StartDetached(const fs::path& executable, const std::vector<std::string>& args,
                              const DetachOptions& options) {
  const std::string exe = executable.string();
  const fs::path& output_file = options.output_file;
  Fd null_in;
  TAVRIX_RETURN_IF_ERROR(OpenNull(null_in, executable));
  Fd out;
  if (!output_file.empty()) {
    out.Reset(AboveStandard(
        ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)));
    if (!out.valid()) return Failf("open {}: {}", output_file.string(), ErrnoText(errno));
  }
  // The middle child reports the grandchild's id (or a negative errno of its fork) on
  // `id_*`; the grandchild reports a failed exec's errno on `exec_*`, whose write end
  // closes by itself when exec succeeds.
  Fd id_r, id_w, exec_r, exec_w;
  TAVRIX_RETURN_IF_ERROR(MakePipe(id_r, id_w, executable));
  TAVRIX_RETURN_IF_ERROR(MakePipe(exec_r, exec_w, executable));
  std::vector<char*> argv = Argv(executable, args);
  char** env = environ;
  std::vector<std::string> env_text;
  std::vector<char*> env_list;
  if (!options.environment.empty()) {
    env_text = Environment(options.environment);
    for (auto& e : env_text) env_list.push_back(e.data());
    env_list.push_back(nullptr);
    env = env_list.data();
  }
  const char* work_dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();

  // Everything the children use is prepared above: between fork and exec only
  // async-signal-safe calls are allowed, as other threads may hold locks.
  pid_t middle = ::fork();
  if (middle < 0) return Failf("start {}: fork: {}", exe, ErrnoText(errno));
  if (middle == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ResetSignals();
      ::dup2(null_in.get(), 0);
      if (out.valid()) {
        ::dup2(out.get(), 1);
        ::dup2(out.get(), 2);
      }
      // A failed chdir is reported as a negative errno, a failed exec as a positive one.
      int err = 0;
      if (work_dir != nullptr && ::chdir(work_dir) != 0) {
        err = -errno;
      } else {
        ::execve(argv[0], argv.data(), env);
        err = errno;
      }
      (void)!::write(exec_w.get(), &err, sizeof err);
      ::_exit(127);
    }
    int64_t report = grandchild > 0 ? grandchild : -static_cast<int64_t>(errno);
    (void)!::write(id_w.get(), &report, sizeof report);
    ::_exit(0);
  }

  id_w.Reset();
  exec_w.Reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int64_t pid = 0;
  ssize_t n;
  do {
    n = ::read(id_r.get(), &pid, sizeof pid);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof pid)) return Failf("start {}: no process id reported", exe);
  if (pid < 0) return Failf("start {}: fork: {}", exe, ErrnoText(static_cast<int>(-pid)));
  int exec_err = 0;
  do {
    n = ::read(exec_r.get(), &exec_err, sizeof exec_err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_err) && exec_err < 0) {
    return Failf("start {}: enter {}: {}", exe, options.working_dir.string(), ErrnoText(-exec_err));
  }
  if (n == static_cast<ssize_t>(sizeof exec_err)) {
    return Failf("start {}: {}", exe, ErrnoText(exec_err));
  }
  return pid;
}

Result<RunResult> RunAndWait(std::stop_token stop, const fs::path& executable,
                             const std::vector<std::string>& args, const RunOptions& options) {
  const std::string exe = executable.string();
  Fd null_in, out_r, out_w;
  TAVRIX_RETURN_IF_ERROR(OpenNull(null_in, executable));
  TAVRIX_RETURN_IF_ERROR(MakePipe(out_r, out_w, executable));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Failf("run {}: eventfd: {}", exe, ErrnoText(errno));

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&actions, null_in.get(), 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, out_w.get(), 2);
  sigset_t all, none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv = Argv(executable, args);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return Failf("start {}: {}", exe, ErrnoText(rc));
  out_w.Reset();

  ::fcntl(out_r.get(), F_SETFL, ::fcntl(out_r.get(), F_GETFL) | O_NONBLOCK);
  // Without a pidfd (kernels before 5.3) the child's end is noticed by polling.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::stop_callback on_stop(stop, [&wake] {
    uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  });

  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  RunResult result;
  bool reading = true;
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    // Once the child has ended, everything it wrote is in the pipe; a process it started
    // may hold the pipe open longer, which must not keep us waiting.
    if (reading) reading = Drain(out_r.get(), options, result);
    if (done == pid) {
      if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char* name = ::sigabbrev_np(sig);
        return Failf("run {}: ended by signal {}{}{}", exe, sig, name ? " SIG" : "",
                     name ? name : "");
      }
      result.exit_code = WEXITSTATUS(status);
      return result;
    }
    if (stop.stop_requested()) {
      KillAndReap(pid);
      return Failf("run {}: cancelled, process killed", exe);
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      KillAndReap(pid);
      return Failf("run {}: no end within {}, process killed", exe,
                   FormatDuration(options.time_limit));
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (!pidfd.valid()) wait = std::min<std::chrono::milliseconds>(wait, 20ms);
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {wake.get(), POLLIN, 0};
    if (reading) fds[count++] = {out_r.get(), POLLIN, 0};
    if (pidfd.valid()) fds[count++] = {pidfd.get(), POLLIN, 0};
    ::poll(fds, count, static_cast<int>(std::min<int64_t>(wait.count(), INT_MAX)));
  }
}

bool ProcessExists(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // Gone between the two looks; or no /proc at all, where the signal test must do.
  if (!stat) return !fs::exists("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // "pid (command) state ...": the command may hold spaces and parentheses.
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

int64_t ProcessStartTime(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Field 22 is the start time; fields 3 on follow the command's closing parenthesis.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return 0;
  }
  int64_t ticks = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  return ec == std::errc() && end == field.data() + field.size() ? ticks : 0;
}

ProcessIdentity CheckProcess(int64_t pid, int64_t start_time, const fs::path& executable) {
  if (!ProcessExists(pid)) return ProcessIdentity::kGone;
  if (start_time != 0) {
    const int64_t started = ProcessStartTime(pid);
    if (started != 0 && started != start_time) return ProcessIdentity::kOther;
  }
  // The link leads to the file the process runs, even after that was renamed or replaced.
  std::error_code ec;
  const bool same = fs::equivalent("/proc/" + std::to_string(pid) + "/exe", executable, ec);
  if (ec) {
    if (!ProcessExists(pid)) return ProcessIdentity::kGone;
    return ec == std::errc::permission_denied ? ProcessIdentity::kUnknown : ProcessIdentity::kOther;
  }
  return same ? ProcessIdentity::kSame : ProcessIdentity::kOther;
}

}  // namespace tavrix::platform
