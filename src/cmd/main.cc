#include <string>
#include <vector>

#include "cmd/verbs.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tavrix::cmd::Main(args);
}
