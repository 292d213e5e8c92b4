// Smoke-test helper: seals standard input into a file with the machine sealer, or opens a
// sealed file onto standard output, the way the agent stores and reads its secrets.
//
//   seal-file seal <file> < plain
//   seal-file open <file> > plain
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/fs.h"
#include "platform/sealer.h"

int main(int argc, char** argv) {
  using namespace tavrix::platform;
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc != 3) {
    std::fprintf(stderr, "usage: seal-file seal|open <file>\n");
    return 2;
  }
  std::string verb = argv[1];
  fs::path file = argv[2];
  auto sealer = NewMachineSealer();
  if (verb == "seal") {
    std::string plain((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto sealed = sealer->Seal(plain);
    if (!sealed) {
      std::fprintf(stderr, "seal: %s\n", sealed.error().text().c_str());
      return 1;
    }
    if (auto st = WriteFileAtomic(file, *sealed, 0600); !st) {
      std::fprintf(stderr, "write: %s\n", st.error().text().c_str());
      return 1;
    }
    return 0;
  }
  if (verb == "open") {
    auto sealed = ReadFile(file);
    if (!sealed) {
      std::fprintf(stderr, "read: %s\n", sealed.error().text().c_str());
      return 1;
    }
    auto plain = sealer->Open(*sealed);
    if (!plain) {
      std::fprintf(stderr, "open: %s\n", plain.error().text().c_str());
      return 1;
    }
    std::fwrite(plain->data(), 1, plain->size(), stdout);
    return 0;
  }
  std::fprintf(stderr, "unknown verb %s\n", verb.c_str());
  return 2;
}
