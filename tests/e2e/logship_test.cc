// Log shipping, end to end: the built `tavrix` posts its records to the backend simulator's
// log endpoint in batches, follows the level the answer asks for and keeps its own records
// about shipping out of the batches.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/wait_testing.h"
#include "config/build_info.h"
#include "tests/e2e/agent_fixture.h"

namespace tavrix::e2e {
namespace {

using json = nlohmann::json;

// The first batch goes out one 10-second interval after the start.
constexpr std::chrono::seconds kLong(60);

class LogShipTest : public AgentFixture {
 protected:
  void SetUp() override { Enroll("tok-logship-e2e", R"({"revision":1})"); }

  // Every request to the log endpoint so far, parsed.
  std::vector<json> Batches() const {
    std::vector<json> out;
    for (const auto& req : backend_->Requests(sim::Endpoint::kLogs))
      out.push_back(json::parse(req.body, nullptr, false));
    return out;
  }
};

TEST_F(LogShipTest, RecordsReachTheBackendAndTheShipperKeepsItsOwnLocal) {
  backend_->SetLogResponse(R"({"accepted":1,"dropped":0,"enabled":true,"effectiveLevel":"DEBUG",)"
                           R"("maxBatchRecords":500,"minIntervalSeconds":10})");
  StartAgent();
  ASSERT_TRUE(WaitUntil([&] { return !Batches().empty(); }, kLong))
      << "no batch reached the backend\n"
      << LogTail(30);
  // The answer opened DEBUG; the shipper says so in the local log only.
  ASSERT_TRUE(WaitUntil([&] { return Logged("log shipping level set by server"); }, kLong));
  StopAgent();

  auto batches = Batches();
  ASSERT_FALSE(batches.empty());
  size_t records = 0;
  for (const auto& b : batches) {
    ASSERT_TRUE(b.is_object()) << "a batch did not parse";
    EXPECT_EQ(b["agentVersion"], std::string(config::kBuildVersion));
    for (const auto& r : b["records"]) {
      ++records;
      EXPECT_THAT(r["ts"].get<std::string>(), testing::EndsWith("Z"));
      EXPECT_THAT(r["level"].get<std::string>(),
                  testing::AnyOf("TRACE", "DEBUG", "INFO", "WARN", "ERROR"));
      EXPECT_FALSE(r["message"].get<std::string>().empty());
      EXPECT_NE(r["message"], "log shipping level set by server");
    }
  }
  EXPECT_GT(records, 0u);
  EXPECT_EQ(LogRecords("log shipping level set by server").size(), 1u)
      << "the level changed once, with the first answer";
}

}  // namespace
}  // namespace tavrix::e2e
