#include "update/version.h"

#include <gtest/gtest.h>

namespace tavrix::update {
namespace {

TEST(CompareVersionsTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;  // CompareVersions(a, b)
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3", 0},
      {"0.8", "0.8.0", 0},  // missing numbers count as 0
      {"0.8.0.0", "0.8", 0},
      {"v1.2.3", "1.2.3", 0},        // one lower-case v is dropped
      {"V1.2.3", "1.2.3", -1},       // an upper-case V is not: the first piece reads as 0
      {"vv1", "1", -1},              // only one v is dropped
      {"1.2.3-rc1", "1.2.3", 0},     // pre-release suffix ignored
      {"1.2.3+build7", "1.2.3", 0},  // build suffix ignored
      {"1.2.3-rc1", "1.2.3+build7", 0},
      {"1.2.3-rc.4.5", "1.2.3", 0},  // the cut comes before the split
      {"1.2+7.9", "1.2", 0},
      {"1.10.0", "1.9.9", 1},  // numbers, not text
      {"1.9.9", "1.10.0", -1},
      {"2", "1.99.99", 1},
      {"1.x.0", "1.0.0", 0},  // a piece with letters counts as 0
      {"1.2a", "1.0", 0},
      {"1..3", "1.0.3", 0},  // an empty piece counts as 0
      {"", "0", 0},
      {"", "0.0.1", -1},
      {"", "", 0},
      {" 2.0 ", "2", 0},  // surrounding white space trimmed
      {"\t1.5\n", "1.4", 1},
      {" v3", "3.0", 0},                     // trimmed before the v is dropped
      {"99999999999999999999.1", "0.1", 0},  // out of range counts as 0
      {"1.2.3", "1.2.4", -1},
      {"0.8.0", "0.9", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("a=\"") + c.a + "\" b=\"" + c.b + "\"");
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want);
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want);  // the order of the arguments flips the sign
  }
}

}  // namespace
}  // namespace tavrix::update
