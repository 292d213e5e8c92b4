// A broken release for the self-update tests: started without arguments, as the service
// manager starts the agent, it ends at once with exit code 3. Every verb works as in the
// agent, so it still reports its version and applies itself.
#include <string>
#include <vector>

#include "cmd/verbs.h"

int main(int argc, char** argv) {
  if (argc < 2) return 3;
  std::vector<std::string> args(argv + 1, argv + argc);
  return tavrix::cmd::Main(args);
}
