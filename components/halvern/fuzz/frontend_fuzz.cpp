// libFuzzer target: the frontend decoder over arbitrary bytes in every read
// mode. Built and run by scripts/fuzz-halvern, not by the CMake build.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "decoder_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halvern::testing::decode_all_modes(data, size, [](const std::string& why) {
    std::fprintf(stderr, "decoder rule broken: %s\n", why.c_str());
    std::abort();
  });
  return 0;
}
