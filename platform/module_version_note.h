// The file version a module carries for the process descriptions: an ELF note of our own, owner
// "RSVER", type 1, four little-endian u16 (major, minor, build, revision). Header-only, so that modules
// linking none of the project's libraries can carry it too.
#pragma once

// Emits the version note into the module that compiles it (one use per module).
#define LW_MODULE_VERSION_NOTE(major, minor, build, revision)                                    \
  __asm__(".pushsection .note.rsver,\"a\",@note\n"                                                \
          ".balign 4\n"                                                                           \
          ".long 6\n"  /* name size, "RSVER" and its NUL */                                       \
          ".long 8\n"  /* descriptor size */                                                      \
          ".long 1\n"  /* type */                                                                 \
          ".asciz \"RSVER\"\n"                                                                    \
          ".balign 4\n"                                                                           \
          ".short " #major ", " #minor ", " #build ", " #revision "\n"                            \
          ".balign 4\n"                                                                           \
          ".popsection\n")

// The version of the launcher and its own modules.
#define LW_LAUNCHER_VERSION_NOTE() LW_MODULE_VERSION_NOTE(1, 0, 0, 0)
