#!/usr/bin/python3
# The installed client library as a packager and a user's compiler see it:
#   - the files: the library stripped, with a debug link to its debug file in .debug/ beside it, the
#     soname link, the version header; no internal or test header;
#   - the pkg-config file leaves the language to the program: no -std in its Cflags, a program's -std=c++23
#     stands, and an older language than C++20 is refused by the headers with a plain #error;
#   - every installed header compiles on its own with only the flags of the pkg-config file and the
#     least language the README names (-std=c++20), warning-free, and reads nothing of the source or build
#     tree;
#   - every inline function of the headers, emitted all together (with NDEBUG and without), links against
#     the installed library: no public inline code calls a name the library keeps to itself.
#
#   installed_headers_test.py BUILD_DIR SOURCE_DIR [USER_FLAGS] [--link-only]
# USER_FLAGS (e.g. the sanitizers a sanitized library needs) go to the link. With --link-only the headers
# are not compiled one by one: the same headers with the same flags compile alike in every tree, so an
# instrumented tree leaves that to the optimised one and checks only what its own library changes.
import concurrent.futures
import os
import re
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from staged_install import Staged, check, fail, from_the_tree, read_depfile, run  # noqa: E402

PRIVATE_HEADER = re.compile(r"(^|/)(internal|testing|testdata)/|(_test_util|_test_support|_test|_fuzz|_internal)\.h$")


def check_files(s):
    lib = os.path.join(s.libdir, s.soname)
    check(os.path.islink(lib), "no soname link " + s.soname)
    real = os.path.realpath(lib)
    sections = run(["readelf", "-S", "-W", real]).stdout
    check(".debug_info" not in sections, "the installed library still carries its debug information")
    check(".symtab" in sections, "the installed library lost its symbol table (crash reports name functions by it)")
    link = run(["readelf", "--string-dump=.gnu_debuglink", real]).stdout
    name = os.path.basename(real) + ".debug"
    check(name in link, "the library names no debug file %s: %s" % (name, link))
    debug = os.path.join(s.libdir, ".debug", name)
    check(os.path.isfile(debug), "no debug file " + debug)
    check(".debug_info" in run(["readelf", "-S", "-W", debug]).stdout, "the debug file holds no debug information")
    soname = run(["readelf", "-d", real]).stdout
    check("Library soname: [%s]" % s.soname in soname, "soname: " + soname)
    check(os.path.isfile(os.path.join(s.include, "lumoclient_version.h")), "no lumoclient_version.h")


def installed_headers(s):
    headers = []
    for root, dirs, files in os.walk(s.include):
        for f in files:
            rel = os.path.relpath(os.path.join(root, f), s.include)
            check(f.endswith(".h"), "not a header: " + rel)
            check(not PRIVATE_HEADER.search(rel), "a private header was installed: " + rel)
            headers.append(rel)
    check(len(headers) > 100, "only %d headers installed" % len(headers))
    return sorted(headers)


LANGUAGE = ["-std=c++20"]  # the least the headers take (README, "The client library")


def syntax_check(flags, text):
    return subprocess.run(["g++"] + flags + ["-fsyntax-only", "-x", "c++", "-"], input=text, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=600)


def check_language(cflags):
    chosen = [w for w in cflags if w.startswith(("-std=", "-std", "--std"))]
    check(not chosen, "pkg-config's Cflags choose the program's language: %s" % chosen)
    probe = ('#include "lumoclient_version.h"\n#include "records/client/qorn_lib_client.h"\n'
             'static_assert(__cplusplus > 202002L, "the program asked for C++23 and got less");\n')
    r = syntax_check(["-std=c++23"] + cflags, probe)
    check(r.returncode == 0, "a program compiled with -std=c++23 and the package's flags:\n" + r.stdout[-3000:])
    r = syntax_check(["-std=c++17"] + cflags, '#include "lumoclient_version.h"\n')
    check(r.returncode != 0 and "#error" in r.stdout and "needs C++20 or later" in r.stdout,
          "C++17 is not refused with a plain #error:\n" + r.stdout[-3000:])


def compile_alone(s, cflags, source, build, header):
    """None when the header compiles alone and reads nothing of the tree, else what went wrong."""
    dep = os.path.join(s.work, "deps", header.replace("/", "_") + ".d")
    r = subprocess.run(["g++"] + LANGUAGE + cflags + ["-Wall", "-Wextra", "-Werror", "-fsyntax-only", "-MD", "-MF", dep,
                                           "-x", "c++", "-"],
                       input='#include "%s"\n' % header, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=600)
    if r.returncode != 0:
        return "%s does not compile on its own:\n%s" % (header, r.stdout[-3000:])
    tree = from_the_tree(read_depfile(dep), source, build)
    if tree:
        return "%s reads files of the tree: %s" % (header, tree[:5])
    return None


def main():
    build, source = sys.argv[1:3]
    link_only = "--link-only" in sys.argv[3:]
    args = [a for a in sys.argv[3:] if a != "--link-only"]
    user_flags = shlex.split(args[0]) if args else []
    s = Staged(build)
    try:
        check_files(s)
        headers = installed_headers(s)
        cflags = s.pkg_config("--cflags")
        libs = s.pkg_config("--libs")
        check_language(cflags)
        if not link_only:
            os.makedirs(os.path.join(s.work, "deps"))
            workers = max(1, min(3, os.cpu_count() or 1))  # ctest reserves three processors for the test
            with concurrent.futures.ThreadPoolExecutor(workers) as pool:
                problems = [p for p in pool.map(lambda h: compile_alone(s, cflags, source, build, h), headers) if p]
            if problems:
                fail("%d of %d headers:\n%s" % (len(problems), len(headers), "\n".join(problems[:10])))

        everything = os.path.join(s.work, "all_headers.cc")
        with open(everything, "w") as f:
            f.write("".join('#include "%s"\n' % h for h in headers))
        for variant in ([], ["-DNDEBUG"]):
            obj = os.path.join(s.work, "all_headers.o")
            run(["g++"] + LANGUAGE + cflags + variant + user_flags + ["-fPIC", "-fkeep-inline-functions", "-c", everything, "-o", obj])
            r = run(["g++", "-shared", "-o", os.path.join(s.work, "all_headers.so"), obj, "-Wl,--no-undefined"]
                    + user_flags + libs, check_rc=False)
            if r.returncode != 0:
                missing = sorted(set(re.findall(r"undefined reference to `([^']*)'", r.stdout)))
                fail("inline code of the headers%s calls names the library does not export:\n  %s\n%s" %
                     (" with NDEBUG" if variant else "", "\n  ".join(missing), r.stdout[-2000:] if not missing else ""))
        alone = "" if link_only else ", each on its own"
        print("ok: %d headers%s; their inline code links against the installed library" % (len(headers), alone))
    finally:
        s.close()


if __name__ == "__main__":
    main()
