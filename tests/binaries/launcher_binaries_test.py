#!/usr/bin/python3
# The launcher's binaries as the dynamic linker and a reader of the README see them:
#   - no run path (RPATH or RUNPATH) in the launcher, its modules or the client library, and every
#     library they need named by its bare soname: the dynamic linker never searches a lane, kit or
#     install folder (nor $ORIGIN) for code the launcher runs; its own modules it loads itself, checked;
#   - the launcher needs no liblumoclient and holds no transport or data code: it carries the
#     foundation, the records, the diagnostics of the exchange and its own code, as the README says.
#
#   launcher_binaries_test.py LUMOWIN LUMOWIN_DEMO GUI_MODULE HTTP_MODULE CLIENT_LIBRARY
import re
import subprocess
import sys


def output(args):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                          check=True, timeout=300).stdout


def main():
    launchers = sys.argv[1:3]
    failures = []
    for binary in sys.argv[1:]:
        dynamic = output(["readelf", "-d", "-W", binary])
        for line in dynamic.splitlines():
            if "(RPATH)" in line or "(RUNPATH)" in line:
                failures.append("%s has a run path: %s" % (binary, line.strip()))
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]*)\]", dynamic)
        for name in needed:
            if "/" in name or "$" in name:
                failures.append("%s needs a library by path: %s" % (binary, name))
        if binary in launchers and any(n.startswith("liblumoclient") for n in needed):
            failures.append("%s needs the client library" % binary)
    for launcher in launchers:
        held = set(re.findall(r" (lw::(?:transport|data)::\w+)", output(["nm", "-C", launcher])))
        if held:
            failures.append("%s holds transport or data code: %s" % (launcher, sorted(held)[:10]))
    if failures:
        sys.exit("failed:\n  " + "\n  ".join(failures))
    print("ok")


if __name__ == "__main__":
    main()
