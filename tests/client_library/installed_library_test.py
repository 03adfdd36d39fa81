#!/usr/bin/python3
# The client library as a program outside the tree meets it: installed with DESTDIR and a prefix into a
# temporary folder, found once through its CMake package and once through pkg-config, each program
# built with nothing but the installed tree on its include and link paths, and each sending one request
# through the pipe-server fixture.
#
#   installed_library_test.py BUILD_DIR SOURCE_DIR PIPE_SERVER [CONSUMER_FLAGS]
# CONSUMER_FLAGS (compiler and linker flags, e.g. the sanitizers a sanitized library needs) go to both
# programs.
import ctypes
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PR_SET_PDEATHSIG = 1
libc = ctypes.CDLL(None, use_errno=True)


def dies_with_us():
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    os.setpgid(0, 0)


def run(args, **kw):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            preexec_fn=dies_with_us, timeout=600, **kw)
    if result.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (result.returncode, " ".join(args), result.stdout))
    return result.stdout


def check(condition, what):
    if not condition:
        sys.exit("failed: " + what)


def flags_outside(flags, prefix, option):
    """The paths given with `option` (-I, -isystem, -L) that are not inside the prefix."""
    out, words = [], shlex.split(flags)
    for i, w in enumerate(words):
        if w == option and i + 1 < len(words):
            path = words[i + 1]
        elif w.startswith(option) and len(w) > len(option):
            path = w[len(option):]
        else:
            continue
        if not os.path.realpath(path).startswith(os.path.realpath(prefix) + "/"):
            out.append(path)
    return out


def ask(program, runtime, pipe_server):
    socket = run([program, "socket", runtime, r"\\.\pipe\lw-client-library"]).strip()
    server = subprocess.Popen([pipe_server, "--socket", socket], preexec_fn=dies_with_us)
    try:
        for _ in range(1000):
            if os.path.exists(socket) or server.poll() is not None:
                break
            time.sleep(0.01)
        check(os.path.exists(socket), "the pipe server did not listen")
        reply = run([program, "ask", runtime, r"\\.\pipe\lw-client-library"]).strip()
        check(reply == "reply PVRB", "%s got %r, not the echoed frame" % (program, reply))
    finally:
        server.terminate()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def main():
    build, source, pipe_server = sys.argv[1:4]
    extra = shlex.split(sys.argv[4]) if len(sys.argv) > 4 else []
    work = tempfile.mkdtemp(prefix="lw_client_library_")
    try:
        env = dict(os.environ, DESTDIR=os.path.join(work, "dest"))
        run(["cmake", "--install", build, "--prefix", "/opt/lumoclient"], env=env)
        prefix = os.path.join(work, "dest", "opt", "lumoclient")
        libdir = os.path.join(prefix, "lib")
        check(os.path.islink(os.path.join(libdir, "liblumoclient.so.1")), "no versioned soname link")
        include = os.path.join(prefix, "include", "lumowin")
        for root, dirs, files in os.walk(include):
            check("internal" not in dirs and "testing" not in dirs, "a private folder was installed: " + root)
            for f in files:
                check(not f.endswith(("_test_util.h", "_test_support.h")), "a test helper was installed: " + f)

        # Through the CMake package, from a tree moved as a whole (DESTDIR then the prefix).
        consumer = os.path.join(source, "tests", "client_library", "consumer")
        cbuild = os.path.join(work, "cmake-build")
        run(["cmake", "-S", consumer, "-B", cbuild, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
             "-DCMAKE_CXX_FLAGS=" + " ".join(extra), "-DCMAKE_EXE_LINKER_FLAGS=" + " ".join(extra)])
        run(["cmake", "--build", cbuild])
        import json
        for entry in json.load(open(os.path.join(cbuild, "compile_commands.json"))):
            command = entry.get("command", "")
            for option in ("-I", "-isystem"):
                outside = flags_outside(command, prefix, option)
                check(not outside, "include paths outside the prefix: %s" % outside)
        link = run(["ninja", "-C", cbuild, "-t", "commands", "consumer"]).splitlines()[-1]
        check(os.path.join(libdir, "liblumoclient.so") in link, "not linked with the installed library: " + link)
        check(not flags_outside(link, prefix, "-L"), "link paths outside the prefix: " + link)

        # Through pkg-config, with no system folder in the search path.
        pc_env = dict(os.environ, PKG_CONFIG_LIBDIR=os.path.join(libdir, "pkgconfig"), PKG_CONFIG_PATH="")
        flags = run(["pkg-config", "--cflags", "--libs", "lumoclient"], env=pc_env).strip()
        check(not flags_outside(flags, prefix, "-I") and not flags_outside(flags, prefix, "-L"),
              "pkg-config names paths outside the prefix: " + flags)
        pc_program = os.path.join(work, "pc-consumer")
        run(["c++", "-std=c++20", "-Wall", "-Wextra", "-Werror", os.path.join(consumer, "consumer.cc"), "-o", pc_program]
            + extra + shlex.split(flags) + ["-Wl,-rpath," + libdir])

        runtime = os.path.join(work, "runtime")
        os.makedirs(os.path.join(runtime, "pipe"), mode=0o700)
        os.chmod(runtime, 0o700)
        for program in (os.path.join(cbuild, "consumer"), pc_program):
            ask(program, runtime, pipe_server)
        print("ok")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
