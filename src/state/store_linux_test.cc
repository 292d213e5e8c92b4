// The store's lock seen from a second process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <random>

#include "base/temp_dir_testing.h"
#include "state/store.h"
#include "state/test_util.h"

namespace tavrix::state {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(StoreOpenTest, AFileHeldByAnotherProcessIsNeitherOpenedNorDeleted) {
  TempDir dir("state-test");
  fs::path path = dir.path() / "state.db";
  {
    auto store = Store::Open(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->PutMeta("termsCursor", "41"));
  }
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto store = Store::Open(path);
    char c = store && (*store)->GetMeta("termsCursor") == "41" ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);  // hold the store until the parent is done
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  testing_util::ExpectHeldElsewhere(path);

  (void)!::write(release[1], "x", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);

  auto store = Store::Open(path);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ((*store)->GetMeta("termsCursor"), "41") << "the held file was left as it was";
}

// A process that rewrites the whole tracked set again and again, each round in one
// transaction (replacing the set, or writing its rows one by one), is killed at a random
// moment, most likely inside a transaction. The reopened file holds exactly one complete
// set: the last one whose commit returned, or the next one if its commit returned just
// before the kill; never a mix or a part.
TEST(StoreCrashTest, AKillMidTransactionKeepsTheLastCommitAndNoneOfTheHalfDone) {
  TempDir dir("state-test");
  fs::path path = dir.path() / "state.db";
  constexpr int kOrders = 2000;
  auto round_set = [](int round) {
    std::map<std::string, Tracked> set;
    for (int i = 0; i < kOrders; ++i) {
      Tracked t;
      t.Key = fmt::format("order-{:05}", i);
      t.Guid = fmt::format("{{{}}}", std::string(36, 'a' + i % 26));
      t.Visit = std::to_string(round);
      t.OrderIdent = std::to_string(i);
      set.emplace(t.Key, std::move(t));
    }
    return set;
  };
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 6; ++attempt) {
    const bool per_row = attempt % 2 == 1;
    SCOPED_TRACE(fmt::format("attempt {}, {}", attempt, per_row ? "per row" : "replace"));
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(report[0]);
      auto store = Store::Open(path);
      if (!store) _exit(3);
      for (int round = 1;; ++round) {
        Status written = per_row ? (*store)->UpdateTracked(round_set(round), {})
                                 : (*store)->ReplaceTracked(round_set(round));
        if (!written) _exit(4);
        if (::write(report[1], &round, sizeof round) != sizeof round) _exit(5);
      }
    }
    ::close(report[1]);
    int wanted = std::uniform_int_distribution<int>(1, 4)(rng);
    int last = 0;
    for (int got = 0; got < wanted; ++got) {
      ASSERT_EQ(::read(report[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    ::close(report[0]);

    auto store = Store::Open(path);
    ASSERT_TRUE(store) << store.error().text();
    auto orders = (*store)->TrackedOrders();
    ASSERT_TRUE(orders) << orders.error().text();
    ASSERT_EQ(orders->size(), static_cast<size_t>(kOrders));
    const std::string visit = orders->begin()->second.Visit;
    int round = std::stoi(visit);
    EXPECT_TRUE(round == last || round == last + 1) << "round " << round << ", last " << last;
    EXPECT_EQ(*orders, round_set(round)) << "rows of two transactions, or damaged ones";
  }
}

}  // namespace
}  // namespace tavrix::state
