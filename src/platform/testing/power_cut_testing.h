// Power cuts at every file call of an operation, on FaultFs (platform/testing/fault_fs.h).
// For tests only: it reports through GoogleTest.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "platform/testing/fault_fs.h"

namespace tavrix::platform {

// Runs `op` with the power cut before each of its calls in turn, and once after its last;
// `setup` prepares a fresh disk each time and `check` looks at it after the cut.
inline void ForEveryCutPoint(const std::function<void(FaultFs&)>& setup,
                             const std::function<void(FaultFs&)>& op,
                             const std::function<void(FaultFs&, bool completed)>& check) {
  int64_t calls = 0;
  {
    FaultFs fsys;
    setup(fsys);
    int64_t before = fsys.calls();
    op(fsys);
    calls = fsys.calls() - before;
  }
  ASSERT_GT(calls, 0);
  for (int64_t cut = 1; cut <= calls + 1; ++cut) {
    SCOPED_TRACE(fmt::format("power cut before call {} of {}", cut, calls));
    FaultFs fsys;
    setup(fsys);
    fsys.CutPowerBefore(cut);
    op(fsys);
    fsys.PowerCut();
    check(fsys, cut > calls);
  }
}

}  // namespace tavrix::platform
