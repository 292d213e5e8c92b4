#include <windows.h>

#include <mutex>
#include <optional>

#include "platform/interrupt.h"

namespace tavrix::platform {
namespace {

// The console control handler runs on a thread of its own, so the target is shared.
std::mutex g_mu;
std::optional<std::stop_source> g_target;

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard lock(g_mu);
      if (!g_target) return FALSE;
      g_target->request_stop();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

struct StopOnInterrupt::Impl {};

StopOnInterrupt::StopOnInterrupt(std::stop_source stop) : impl_(std::make_unique<Impl>()) {
  {
    std::lock_guard lock(g_mu);
    g_target = std::move(stop);
  }
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

StopOnInterrupt::~StopOnInterrupt() {
  ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  std::lock_guard lock(g_mu);
  g_target.reset();
}

}  // namespace tavrix::platform
