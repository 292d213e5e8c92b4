#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "cmd/verbs.h"
#include "platform/env.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // glibc gives threads malloc arenas of their own, up to eight per core; the agent's loops
  // sleep nearly all the time, and an arena each keeps memory resident for nothing. Two are
  // plenty. Set before any thread starts.
  mallopt(M_ARENA_MAX, 2);
#endif
  return tavrix::cmd::Main(tavrix::platform::ProgramArguments(argc, argv));
}
