#!/usr/bin/python3
# What the client library exports, by one rule: the names of the library's own namespaces (`lw::`,
# `plat::`, with their type information, virtual tables and the statics of inline functions), and
# `lumoclient_version`; never a name in an `internal` or `testing` namespace, a test hook (`...ForTesting`)
# or a symbol of a foreign library linked in (the demangler of the stack walks). Everything else stays
# inside the shared object, so an internal change is no change of the interface.
#
#   client_exports.py map OUT NODE ARCHIVE...   the linker version script for the members' archives
#   client_exports.py check LIBRARY LIST        the exported names compared with the list kept in the tree
#   client_exports.py update LIBRARY LIST       rewrites the list from the library (a reviewed change)
#   client_exports.py rule LIBRARY              the exported names held to the rule only (trees built
#                                               otherwise than the optimised one, which the list is of)
#
# The list holds the demangled names, sorted, one a line. Weak functions (inline functions and template
# code the headers define, which a user's program compiles for itself) are held to the rule but not
# listed: which of them a build emits depends on the optimiser.
import os
import re
import subprocess
import sys

KEPT_NAMESPACES = ("lw::", "plat::")
C_NAMES = {"lumoclient_version"}
# Prefixes the demangler puts before the name a symbol belongs to.
SPECIAL = re.compile(r"^(typeinfo name for |typeinfo for |vtable for |VTT for |construction vtable for |"
                     r"guard variable for |non-virtual thunk to |virtual thunk to |covariant return thunk to |"
                     r"TLS init function for |TLS wrapper function for |reference temporary #\d+ for )+")
HIDDEN = re.compile(r"(^|::)(internal|testing)::|ForTesting\b")
# nm's letters of defined global symbols: code, data, read-only data, bss, weak code and objects, unique
# objects, indirect functions.
DEFINED = set("TDRBWVui")
LISTED = DEFINED - {"W"}


def exported_by_rule(demangled):
    if demangled in C_NAMES:
        return True
    name = SPECIAL.sub("", demangled)
    return name.startswith(KEPT_NAMESPACES) and not HIDDEN.search(name)


def demangle(names):
    if not names:
        return []
    out = subprocess.run(["c++filt"], input="\n".join(names) + "\n", stdout=subprocess.PIPE, text=True,
                         check=True).stdout.splitlines()
    if len(out) != len(names):
        sys.exit("c++filt gave %d names for %d" % (len(out), len(names)))
    return out


def nm_symbols(args):
    """(letter, mangled) of every defined global symbol nm lists for args."""
    text = subprocess.run(["nm", "--defined-only", "-g"] + args, stdout=subprocess.PIPE, text=True,
                          check=True).stdout
    symbols = []
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 2 and len(parts[-2]) == 1 and parts[-2] in DEFINED:
            symbols.append((parts[-2], parts[-1]))
    return symbols


def write_map(out, node, archives):
    symbols = sorted({m for _, m in nm_symbols(archives)})
    names = demangle(symbols)
    kept = sorted(C_NAMES) + [m for m, d in zip(symbols, names) if exported_by_rule(d)]
    text = ["/* Made by cmake/client/client_exports.py: the client library's exported names. */",
            node + " {", "  global:"]
    text += ["    %s;" % m for m in kept]
    text += ["  local:", "    *;", "};", ""]
    new = "\n".join(text)
    if not os.path.exists(out) or open(out).read() != new:  # an unchanged script relinks nothing
        with open(out + ".tmp", "w") as f:
            f.write(new)
        os.replace(out + ".tmp", out)


def library_exports(library):
    """(listed names, every exported name) of the library's dynamic symbol table."""
    symbols = nm_symbols(["-D", library])
    names = demangle([re.sub(r"@.*$", "", m) for _, m in symbols])
    listed = sorted({d for (letter, _), d in zip(symbols, names) if letter in LISTED})
    return listed, names


def check(library, listing, mode):
    listed, every = library_exports(library)
    against_rule = sorted({d for d in every if not exported_by_rule(d)})
    if against_rule:
        print("exported against the rule (internal, testing or foreign names):")
        for d in against_rule[:50]:
            print("  " + d)
        return 1
    if mode == "rule":
        print("%d exported symbols, all by the rule (the list is of the optimised build)" % len(every))
        return 0
    update = mode == "update"
    if update:
        with open(listing, "w") as f:
            f.write("".join(d + "\n" for d in listed))
        print("wrote %d names to %s" % (len(listed), listing))
        return 0
    kept = [l.rstrip("\n") for l in open(listing)] if os.path.exists(listing) else []
    added = sorted(set(listed) - set(kept))
    removed = sorted(set(kept) - set(listed))
    if not added and not removed:
        print("%d exported symbols, %d listed names, as %s says" % (len(every), len(listed), listing))
        return 0
    print("the exported interface of %s differs from %s:" % (library, listing))
    for d in added:
        print("  + " + d)
    for d in removed:
        print("  - " + d)
    print("An added name makes a new minor version; a removed or changed one breaks programs built against\n"
          "the library and makes a new major version (LW_CLIENT_VERSION_MAJOR in cmake/client_library.cmake).\n"
          "When the change is meant, rewrite the list and commit it with the change, saying why:\n"
          "  python3 cmake/client/client_exports.py update %s %s" % (library, listing))
    return 1


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "map":
        write_map(sys.argv[2], sys.argv[3], sys.argv[4:])
        return 0
    if len(sys.argv) == 4 and sys.argv[1] in ("check", "update"):
        return check(sys.argv[2], sys.argv[3], sys.argv[1])
    if len(sys.argv) == 3 and sys.argv[1] == "rule":
        return check(sys.argv[2], None, "rule")
    sys.exit("usage: client_exports.py map OUT NODE ARCHIVE... | check|update LIBRARY LIST | rule LIBRARY")


if __name__ == "__main__":
    sys.exit(main())
