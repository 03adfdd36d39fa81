#!/usr/bin/python3
# The client library configured, built and installed on its own (-DLW_CLIENT_LIBRARY_ONLY=ON), as a
# distribution's source package builds it: with the launcher's toolkit (GTK, WebKit), curl, minizip,
# OpenSSL and the test stack (GoogleTest, Benchmark) out of sight. Their pkg-config modules are left out
# of the search path and find_package refuses their CMake packages, so that any of them the configuration
# still asks for fails it. The installed library then builds the README's example through its CMake
# package, and the example gets its answer from a data server.
#
#   client_only_build_test.py BUILD_DIR SOURCE_DIR DATA_SERVER JOBS
# The tree is made beside BUILD_DIR, at its depth, so that the compiler cache (with the base folder at
# the source root and the working folder left out of the hash, as `make` sets them) sees the same
# relative paths and serves the library's objects from BUILD_DIR's own build: on a fresh machine the
# library is then compiled once, not twice. The tree is removed at the end. Prints the number of build
# steps and how long each part took.
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from staged_install import Staged, check, client_version, dies_with_us, run  # noqa: E402
from example_test import ask, build_with_cmake, loads_installed_library, start_server  # noqa: E402

# pkg-config modules of the toolkit, the downloads, the signatures and the test stack and benchmarks.
HIDDEN_MODULES = re.compile(r"^(gtk|gdk|webkit|javascriptcore|libsoup|libcurl$|minizip$|openssl$|libssl$|libcrypto$|"
                            r"gtest|gmock|benchmark|sqlite3$|libxml-2\.0$|protobuf|spdlog|nlohmann_json$)")
HIDDEN_PACKAGES = ["GTest", "GMock", "benchmark", "CURL", "OpenSSL", "Protobuf", "spdlog", "nlohmann_json", "SQLite3",
                   "LibXml2"]


def filtered_pkg_config_folder(work):
    """A folder with a link to every pkg-config module of the default search path but the hidden ones."""
    folder = os.path.join(work, "pkgconfig")
    os.makedirs(folder)
    search = run(["pkg-config", "--variable", "pc_path", "pkg-config"]).stdout.strip().split(":")
    hidden = []
    for d in search:
        if not os.path.isdir(d):
            continue
        for f in sorted(os.listdir(d)):
            name = f[:-3]
            if not f.endswith(".pc") or os.path.exists(os.path.join(folder, f)):
                continue
            if HIDDEN_MODULES.match(name):
                hidden.append(name)
            else:
                os.symlink(os.path.join(d, f), os.path.join(folder, f))
    return folder, hidden


def main():
    build, source, data_server, jobs = sys.argv[1:5]
    work = tempfile.mkdtemp(prefix="lw_client_only_", dir=build)
    build = os.path.abspath(build)
    tree = tempfile.mkdtemp(prefix=os.path.basename(build) + "-client-only-", dir=os.path.dirname(build))
    s = None
    server = None
    try:
        folder, hidden = filtered_pkg_config_folder(work)
        env = dict(os.environ, PKG_CONFIG_LIBDIR=folder, PKG_CONFIG_PATH="")
        build_type = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", open(os.path.join(build, "CMakeCache.txt")).read(), re.M)
        started = time.monotonic()
        run(["cmake", "-S", source, "-B", tree, "-G", "Ninja", "--no-warn-unused-cli", "-DLW_CLIENT_LIBRARY_ONLY=ON",
             "-DCMAKE_BUILD_TYPE=" + (build_type.group(1) if build_type else "RelWithDebInfo")]
            + ["-DCMAKE_DISABLE_FIND_PACKAGE_%s=ON" % p for p in HIDDEN_PACKAGES], env=env)
        configured = time.monotonic()
        # The build alone may take many minutes without the compiler cache on a loaded machine.
        result = subprocess.run(["cmake", "--build", tree, "-j", jobs], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, errors="replace", env=env, preexec_fn=dies_with_us, timeout=1500)
        out = result.stdout
        check(result.returncode == 0, "the client-only build failed:\n" + out[-4000:])
        built = time.monotonic()
        steps = re.findall(r"^\[\d+/(\d+)\]", out, re.M)
        check(steps and os.path.exists(os.path.join(tree, "liblumoclient.so." + client_version(tree)[0])),
              "the client-only build made no library:\n" + out[-2000:])
        s = Staged(tree)
        example = os.path.join(source, "tests", "client_library", "example")
        program = build_with_cmake(s, example, source, tree, [])
        loads_installed_library(s, program)
        server, port = start_server(s, data_server)
        ask(s, program, port)
        print("client library alone: configured in %.0f s, %s build steps in %.0f s, installed, example answered; "
              "hidden: %s" % (configured - started, steps[-1], built - configured, " ".join(hidden) or "none there"))
    finally:
        if server is not None:
            server.send_signal(signal.SIGKILL)
            server.wait()
        if s is not None:
            s.close()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(tree, ignore_errors=True)


if __name__ == "__main__":
    main()
