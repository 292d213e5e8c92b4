// A stand-in for a release's executable, for the update tests.
//
//   fake_release version   prints TAVRIX_FAKE_VERSION (or "0.0.0") and a line feed
//   fake_release ...       ends with the code in TAVRIX_FAKE_EXIT (or 0)
//
// Copies of it play the installed and the new executable; their bytes tell them apart.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "version") == 0) {
    const char* v = std::getenv("TAVRIX_FAKE_VERSION");
    std::printf("%s\n", v != nullptr ? v : "0.0.0");
    return 0;
  }
  const char* code = std::getenv("TAVRIX_FAKE_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
