// The floor of an engine start: load the engine by absolute path and call PosInit2, nothing else.
// Built twice: engine_dlopen_floor as it is, and engine_checked_floor (LW_FLOOR_CHECKS_SIGNATURE), which
// first checks the engine's signature against a root file with the launcher's own check and loads the
// very descriptor it checked:  engine_checked_floor ROOT_PEM ENGINE
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "launcher/engine_api.h"
#ifdef LW_FLOOR_CHECKS_SIGNATURE
#include "platform/crypto/code_verifier.h"
#endif

int main(int argc, char** argv) {
#ifdef LW_FLOOR_CHECKS_SIGNATURE
  if (argc < 3) return 2;
  int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::perror(argv[2]), 1;
  // The launcher reads its roots once at start; so does the floor, outside the check.
  std::ostringstream roots;
  roots << std::ifstream(argv[1]).rdbuf();
  plat::CodeCheck check = plat::CheckCodeSignature(fd, {roots.str(), {}});
  if (check.result != plat::kTrustOk) return std::fprintf(stderr, "not trusted: %s\n", check.detail.c_str()), 1;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
#else
  if (argc < 2) return 2;
  const char* path = argv[1];
#endif
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  auto init2 = h ? reinterpret_cast<LwPosInit2Fn>(dlsym(h, "PosInit2")) : nullptr;
  if (init2 == nullptr) return std::fprintf(stderr, "%s\n", dlerror()), 1;
  LwWindow* main_window = nullptr;
  init2(0, "", &main_window);
  return 0;
}
