#include <string>
#include <vector>

#include "cmd/verbs.h"
#include "platform/env.h"

int main(int argc, char** argv) {
  return tavrix::cmd::Main(tavrix::platform::ProgramArguments(argc, argv));
}
