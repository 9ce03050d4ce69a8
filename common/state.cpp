// SPDX-License-Identifier: ISC
// The process-wide state of the start-up sequence; everything starts zero.
#include <cstdlib>

#include "common/common.h"

extern "C" {
#define KRV_DEFINE_STATE(reset, type, name) type name{};
KRV_PROCESS_STATE(KRV_DEFINE_STATE)
#undef KRV_DEFINE_STATE
}

namespace {

void resetFlag(int &flag) { flag = 0; }

void resetOwned(char *&text) {
  std::free(text);
  text = nullptr;
}

void resetStream(FILE *&stream) {
  if (stream != nullptr) std::fclose(stream);
  stream = nullptr;
}

template <typename T>
void resetKept(T &) {}

}  // namespace

void resetProcessState() {
#define KRV_RESET_STATE(how, type, name) reset##how(name);
  KRV_PROCESS_STATE(KRV_RESET_STATE)
#undef KRV_RESET_STATE
}
