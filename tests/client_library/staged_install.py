# The client library as a program outside the tree meets it: installed with DESTDIR and a prefix into a
# temporary folder, and used with nothing but the flags its pkg-config file or CMake package gives.
# Shared by the tests of this folder.
import ctypes
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile

PR_SET_PDEATHSIG = 1
PREFIX = "/opt/lumoclient"
_libc = ctypes.CDLL(None, use_errno=True)


def dies_with_us():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    os.setpgid(0, 0)


def run(args, env=None, cwd=None, check_rc=True):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace", env=env, cwd=cwd,
                            preexec_fn=dies_with_us, timeout=600)
    if check_rc and result.returncode != 0:
        fail("failed (%d): %s\n%s" % (result.returncode, " ".join(args), result.stdout))
    return result


def fail(what):
    sys.exit("failed: " + what)


def check(condition, what):
    if not condition:
        fail(what)


class Staged:
    """The library installed under a temporary folder (removed by close)."""

    def __init__(self, build):
        self.work = tempfile.mkdtemp(prefix="lw_client_library_")
        env = dict(os.environ, DESTDIR=os.path.join(self.work, "dest"))
        run(["cmake", "--install", build, "--prefix", PREFIX], env=env)
        self.prefix = os.path.join(self.work, "dest", PREFIX.lstrip("/"))
        found = [os.path.dirname(os.path.join(root, "lumoclient.pc"))
                 for root, _, files in os.walk(self.prefix) if "lumoclient.pc" in files]
        check(len(found) == 1, "one pkg-config file, not %s" % found)
        self.libdir = os.path.dirname(found[0])
        self.include = os.path.join(self.prefix, "include", "lumowin")
        self.pc_env = dict(os.environ, PKG_CONFIG_LIBDIR=found[0], PKG_CONFIG_PATH="")
        self.major, self.version = client_version(build)
        self.soname = "liblumoclient.so." + self.major

    def pkg_config(self, *what):
        return shlex.split(run(["pkg-config"] + list(what) + ["lumoclient"], env=self.pc_env).stdout)

    def inside(self, path):
        return os.path.realpath(path).startswith(os.path.realpath(self.prefix) + "/")

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)


def client_version(build):
    """(major, "MAJOR.MINOR.PATCH") of the client library a build tree makes, from its version header."""
    text = open(os.path.join(build, "client", "include", "lumoclient_version.h")).read()
    major = re.search(r"^#define LUMOCLIENT_VERSION_MAJOR (\d+)$", text, re.M)
    full = re.search(r'^#define LUMOCLIENT_VERSION "([0-9.]+)"$', text, re.M)
    check(major and full, "no version in the build's lumoclient_version.h")
    return major.group(1), full.group(1)


def paths_of(words, option):
    """The paths given with `option` (-I, -isystem, -L) in a list of words."""
    out = []
    for i, w in enumerate(words):
        if w == option and i + 1 < len(words):
            out.append(words[i + 1])
        elif w.startswith(option) and len(w) > len(option):
            out.append(w[len(option):])
    return out


def read_depfile(path):
    """The files a -MD dependency file names (its target left out)."""
    text = open(path).read().replace("\\\n", " ")
    return shlex.split(text.split(":", 1)[1]) if ":" in text else []


def from_the_tree(files, source, build):
    """Files that lie in the source or build tree: the installed copy was not all the compiler saw."""
    roots = [os.path.realpath(source) + "/", os.path.realpath(build) + "/"]
    return [f for f in files if any(os.path.realpath(f).startswith(r) for r in roots)]
