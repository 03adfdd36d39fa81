// The floor of an engine start: load the engine by absolute path and call PosInit2, nothing else.
#include <dlfcn.h>
#include <cstdio>
#include "launcher/engine_api.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  void* h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  auto init2 = h ? reinterpret_cast<LwPosInit2Fn>(dlsym(h, "PosInit2")) : nullptr;
  if (init2 == nullptr) return std::fprintf(stderr, "%s\n", dlerror()), 1;
  LwWindow* main_window = nullptr;
  init2(0, "", &main_window);
  return 0;
}
