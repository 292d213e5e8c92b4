// The store's lock seen from a second process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/temp_dir.h"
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

}  // namespace
}  // namespace tavrix::state
