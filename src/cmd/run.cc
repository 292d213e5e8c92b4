// The run verb's side of the wiring: a start-up failure is fatal.

#include "cmd/verbs.h"
#include "cmd/wiring.h"
#include "platform/sysinfo.h"

namespace tavrix::cmd {

void RunTavrix(std::stop_token st, bool interactive) {
  auto wiring = Wiring::Build(platform::ExecutableDir(), {.interactive = interactive});
  if (!wiring) FatalText(wiring.error().text());
  (*wiring)->Run(st);
}

}  // namespace tavrix::cmd
