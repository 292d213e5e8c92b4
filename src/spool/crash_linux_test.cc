// Kills a process that is queueing items at random moments and checks that every item it
// was told was queued is on disk, complete.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <thread>

#include "platform/fs.h"
#include "spool/spool.h"

namespace tavrix::spool {
namespace {

using namespace std::chrono_literals;

std::string PayloadFor(const std::string& id) {
  // Large enough that a kill often lands inside a write.
  return fmt::format(R"({{"id":"{}","filler":"{}"}})", id, std::string(32 * 1024, 'x'));
}

[[noreturn]] void QueueForever(const fs::path& root, int round, int fd) {
  auto spool = Spool::Open(root);
  if (!spool) _exit(3);
  for (int i = 0;; ++i) {
    std::string id = fmt::format("orders:r{}-{}", round, i);
    auto queued = (*spool)->EnqueueRaw("orders", id, PayloadFor(id));
    if (!queued || !*queued) _exit(4);
    std::string line = id + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(5);
  }
}

TEST(SpoolCrashTest, EveryConfirmedItemSurvivesAKill) {
  std::string tmpl = (fs::temp_directory_path() / "spool-crash-XXXXXX").string();
  const fs::path root = fs::path(::mkdtemp(tmpl.data())) / "spool";
  std::mt19937 rng(std::random_device{}());
  std::set<std::string> confirmed;

  for (int round = 0; round < 6; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      QueueForever(root, round, fds[1]);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 400)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself, status " << status;

    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(fds[0]);
    // Only whole lines were confirmed; a kill may cut the last one.
    for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      confirmed.insert(out.substr(pos, nl - pos));
    }
  }
  ASSERT_FALSE(confirmed.empty());

  auto spool = Spool::Open(root);
  ASSERT_TRUE(spool);
  for (const std::string& id : confirmed) {
    SCOPED_TRACE(id);
    auto text = platform::ReadFile((*spool)->DirPath(Spool::Dir::kPending) / FileNameFor(id));
    ASSERT_TRUE(text) << text.error().text();
    auto item = ParseItem(*text);
    ASSERT_TRUE(item) << item.error().text();
    EXPECT_EQ(item->ID, id);
    EXPECT_EQ(item->Payload, PayloadFor(id));
  }
  // No torn file anywhere: a full pass finds nothing to throw away.
  auto pending = (*spool)->Pending();
  ASSERT_TRUE(pending);
  EXPECT_GE(pending->size(), confirmed.size());
  EXPECT_EQ((*spool)->Counts().Dead, 0);

  std::error_code ec;
  fs::remove_all(root.parent_path(), ec);
}

}  // namespace
}  // namespace tavrix::spool
