#!/usr/bin/python3
# The README's example program (example/) as a user builds it against the installed library alone: once
# through the CMake package and once through pkg-config with a plain g++. Each build reads no header of
# the source or build tree, links the installed library, and runs against a real data server: the reply
# comes back as JSON naming the table's columns; with the server killed, the program says so and fails.
#
#   example_test.py BUILD_DIR SOURCE_DIR DATA_SERVER [USER_FLAGS]
# USER_FLAGS (compiler and linker flags, e.g. the sanitizers a sanitized library needs) go to both builds.
import json
import os
import select
import shlex
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from staged_install import (Staged, check, dies_with_us, fail, from_the_tree, paths_of, read_depfile,  # noqa: E402
                            run)

SEED = """CREATE TABLE items (name TEXT, price REAL, stock INTEGER);
INSERT INTO items VALUES ('tea', 2.5, 40), ('coffee', 3.25, 12);
"""


def ours(example, path):
    return os.path.realpath(path).startswith(os.path.realpath(example) + "/")


def build_with_cmake(s, example, source, build, flags):
    out = os.path.join(s.work, "cmake-build")
    run(["cmake", "-S", example, "-B", out, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DCMAKE_PREFIX_PATH=" + s.prefix, "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF",
         "-DCMAKE_CXX_FLAGS=" + " ".join(flags), "-DCMAKE_EXE_LINKER_FLAGS=" + " ".join(flags)])
    run(["cmake", "--build", out])
    deps = run(["ninja", "-C", out, "-t", "deps"]).stdout.split()
    tree = [f for f in from_the_tree([d for d in deps if d.startswith("/")], source, build) if not ours(example, f)]
    check(not tree, "the CMake build read files of the tree: %s" % tree[:5])
    link = run(["ninja", "-C", out, "-t", "commands", "lumoclient-example"]).stdout.splitlines()[-1]
    check(os.path.join(s.libdir, "liblumoclient.so") in link, "not linked with the installed library: " + link)
    return os.path.join(out, "lumoclient-example")


def build_with_pkg_config(s, example, source, build, flags):
    words = s.pkg_config("--cflags", "--libs")
    outside = [p for o in ("-I", "-L") for p in paths_of(words, o) if not s.inside(p)]
    check(not outside, "pkg-config names paths outside the prefix: %s" % outside)
    program = os.path.join(s.work, "pc-example")
    dep = program + ".d"
    run(["g++", "-std=c++20", "-Wall", "-Wextra", "-Werror", "-MD", "-MF", dep, os.path.join(example, "example.cc"), "-o", program]
        + flags + words + ["-Wl,-rpath," + s.libdir])
    tree = [f for f in from_the_tree(read_depfile(dep), source, build) if not ours(example, f)]
    check(not tree, "the pkg-config build read files of the tree: %s" % tree[:5])
    return program


def loads_installed_library(s, program):
    env = dict(os.environ, LD_TRACE_LOADED_OBJECTS="1")
    env.pop("LD_LIBRARY_PATH", None)
    lines = [l for l in run([program], env=env).stdout.splitlines() if "liblumoclient" in l]
    check(len(lines) == 1 and "=>" in lines[0] and s.inside(lines[0].split("=>")[1].split()[0]),
          "%s does not load the installed library: %s" % (program, lines))


def start_server(s, data_server):
    seed = os.path.join(s.work, "seed.sql")
    with open(seed, "w") as f:
        f.write(SEED)
    port_file = os.path.join(s.work, "port")
    server = subprocess.Popen([data_server, "--handler", "sqlite", "--seed", seed, "--port-file", port_file],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, preexec_fn=dies_with_us)
    # The port file appears once connections are taken; a server that ended first ends the wait.
    poller = select.poll()
    poller.register(server.stdout, select.POLLIN | select.POLLHUP)
    for _ in range(600):
        if os.path.exists(port_file) and open(port_file).read().strip():
            return server, int(open(port_file).read().strip())
        if server.poll() is not None:
            fail("the data server ended: " + server.stdout.read().decode(errors="replace"))
        poller.poll(100)
    server.kill()
    fail("the data server did not listen")


def ask(s, program, port):
    r = run([program, "127.0.0.1:%d" % port, "items"])
    lines = r.stdout.splitlines()
    check(lines and lines[0] == "lumoclient " + s.version, "no version line %s: %r" % (s.version, r.stdout))
    try:
        reply = json.loads("\n".join(lines[1:]))
    except ValueError as e:
        fail("the reply is no JSON (%s): %r" % (e, r.stdout))
    columns = [c.get("f11") for c in reply.get("DMEF", [])]
    check(reply.get("RootType") == "ARAY" and columns == ["name", "price", "stock"],
          "%s got %r, not the table's columns" % (program, reply))


def main():
    build, source, data_server = sys.argv[1:4]
    flags = shlex.split(sys.argv[4]) if len(sys.argv) > 4 else []
    example = os.path.join(source, "tests", "client_library", "example")
    s = Staged(build)
    server = None
    try:
        programs = [build_with_cmake(s, example, source, build, flags),
                    build_with_pkg_config(s, example, source, build, flags)]
        for p in programs:
            loads_installed_library(s, p)
        server, port = start_server(s, data_server)
        for p in programs:
            ask(s, p, port)
        server.send_signal(signal.SIGKILL)
        server.wait()
        server = None
        for p in programs:
            r = run([p, "127.0.0.1:%d" % port, "items"], check_rc=False)
            check(r.returncode == 1 and "no reply from 127.0.0.1:%d" % port in r.stdout,
                  "%s without its server: exit %d, %r" % (p, r.returncode, r.stdout))
        print("ok")
    finally:
        if server is not None:
            server.kill()
            server.wait()
        s.close()


if __name__ == "__main__":
    main()
