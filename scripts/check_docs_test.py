#!/usr/bin/env python3
"""Runs scripts/check-docs on a small tree made in a temporary folder: the clean tree passes, and each
drift of the guide or the README from the build or the tree is refused with exactly its own problem.

  low         (low/)         a library
  mid         (mid/, mid/sub/)  links low
  everything  (no folder)    the group of both
"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check-docs')

# name -> (kind, folders, deps)
LIBRARIES = {
    'low': ('library', 'low', ''),
    'mid': ('library', 'mid,mid/sub', 'low'),
    'everything': ('group', '', 'mid,low'),
}

GUIDE = '''# Guide

Layers:

    low <- mid <- everything

Start at `low/widget.h`, then `mid/sub` and [the other page](OTHER.md#start). Not paths of the tree:
`build/release/lw-libraries.tsv`, `tools/<name>/*_main.cc`, `/dev/shm`, `internal/`, `lw::low::Widget`,
`scripts/check-docs build/release`, [a site](https://example.org/a/b) and [a heading](#map).

## 2. Map of the libraries

| library | folders | holds |
|---|---|---|
| `low` | `low/` | the widget |
| `mid` | `mid/`, `mid/sub/` | the gadget |
| `everything` | - | group of the two |

## 3. After the map

| name | meaning |
|---|---|
| `widget` | not a library row: the map ends at the next heading |
'''

OTHER = '''# Other page

The gadget is `mid/gadget.h`.
'''

README = '''# Widgets

`make demo` builds only what it runs (`ninja -t commands demo-deps | wc -l` counts its steps). The
library is stripped. `cmake/client/lumoclient.symbols` lists the exported names (3, weak inline code left
out). A record is at most 32 MiB, a download at most 4 GiB.
'''

FILES = {
    'README.md': README,
    'cmake/client/lumoclient.symbols': 'lumoclient_version\nlw::low::Widget()\nlw::mid::Gadget()\n',
    'docs/DEVELOPING.md': GUIDE,
    'docs/OTHER.md': OTHER,
    'low/widget.h': '',
    'mid/gadget.h': '',
    'mid/sub/part.h': '',
}

ROW_MID = '| `mid` | `mid/`, `mid/sub/` | the gadget |\n'


def readme(old, new):
    assert old in README, old
    return {'README.md': README.replace(old, new)}


def guide(old, new):
    assert old in GUIDE, old
    return {'docs/DEVELOPING.md': GUIDE.replace(old, new)}


# Each drift: files changed, libraries changed, the problems check-docs must print.
DRIFTS = {
    'library without a row': (
        guide(ROW_MID, ''), {},
        ['docs/DEVELOPING.md: mid (mid/, mid/sub/) has no row in the map']),
    'library the build added': (
        {}, {'top': ('library', 'top', 'mid')},
        ['docs/DEVELOPING.md: top (top/) has no row in the map']),
    'row of no library': (
        guide(ROW_MID, ROW_MID + '| `gone` | `gone/` | what was removed |\n'), {},
        ['docs/DEVELOPING.md:17: gone is no library of the build']),
    'second row of a library': (
        guide(ROW_MID, ROW_MID + '| `low` | `low/` | the widget again |\n'), {},
        ['docs/DEVELOPING.md:17: a second row for low (the first is line 15)']),
    'folder missing from a row': (
        guide(ROW_MID, ROW_MID.replace('`mid/`, `mid/sub/`', '`mid/`')), {},
        ['docs/DEVELOPING.md:16: mid: the map says mid/, the build mid/, mid/sub/']),
    'wrong folder in a row': (
        guide(ROW_MID, ROW_MID.replace('`mid/sub/`', '`mid/part/`')), {},
        ['docs/DEVELOPING.md:16: mid: the map says mid/, mid/part/, the build mid/, mid/sub/',
         'docs/DEVELOPING.md:16: `mid/part/` does not exist']),
    'folder the build moved': (
        {}, {'low': ('library', 'base/low', '')},
        ['docs/DEVELOPING.md:15: low: the map says low/, the build base/low/']),
    'folders not written as the map writes them': (
        guide(ROW_MID, ROW_MID.replace('`mid/`, `mid/sub/`', '`mid/` with `sub/`')), {},
        ['docs/DEVELOPING.md:16: mid: write its folders as `a/b/`, each in backticks, or - for none']),
    'group given a folder': (
        guide('| `everything` | - |', '| `everything` | `everything/` |'), {},
        ['docs/DEVELOPING.md:17: everything: the map says everything/, the build -']),
    'no map at all': (
        guide('## 2. Map of the libraries', '## 2. Libraries'), {},
        ['docs/DEVELOPING.md: no map of the libraries (a table under a heading "## ... Map of the libraries")']),
    'layer drawn upside down': (
        guide('    low <- mid <- everything', '    mid <- low'), {},
        ['docs/DEVELOPING.md:5: mid <- low, but low does not link mid',
         'docs/DEVELOPING.md:5: mid <- low, but mid links low']),
    'layer the build no longer links': (
        {}, {'mid': ('library', 'mid,mid/sub', '')},
        ['docs/DEVELOPING.md:5: low <- mid, but mid does not link low']),
    'layer line naming no library': (
        guide('    low <- mid <- everything', '    low <- middle'), {},
        ['docs/DEVELOPING.md:5: layer line names middle, no library of the build']),
    'path of the guide that does not exist': (
        guide('`low/widget.h`', '`low/widgets.h`'), {},
        ['docs/DEVELOPING.md:7: `low/widgets.h` does not exist']),
    'folder of the guide that does not exist': (
        guide('`mid/sub`', '`mid/subs`'), {},
        ['docs/DEVELOPING.md:7: `mid/subs` does not exist']),
    'path of another page that does not exist': (
        {'docs/OTHER.md': OTHER.replace('mid/gadget.h', 'mid/gizmo.h')}, {},
        ['docs/OTHER.md:3: `mid/gizmo.h` does not exist']),
    'README count of exported names the list no longer holds': (
        readme('names (3,', 'names (2,'), {},
        ['README.md:4: says cmake/client/lumoclient.symbols lists 2 names, it lists 3']),
    'README count of build steps': (
        readme('counts its steps).', 'counts its steps: 343 of the 816 build steps).'), {},
        ['README.md:3: "343 of the 816 build steps": a count of build steps goes stale with every change to the '
         'build; name the command that counts them']),
    'README size of a built file': (
        readme('library is stripped', 'library (2.4 MiB) is stripped'), {},
        ['README.md:4: "(2.4 MiB)": the size of a built file goes stale with every change; leave it out']),
    'link to a page that does not exist': (
        guide('(OTHER.md#start)', '(OTHERS.md#start)'), {},
        ['docs/DEVELOPING.md:7: the link to OTHERS.md leads nowhere']),
}


class CheckDocsTest(unittest.TestCase):
    def check(self, files, libraries):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        root, build = os.path.join(tmp.name, 'src'), os.path.join(tmp.name, 'build')
        os.makedirs(build)
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), 'w') as f:
                f.write(text)
        with open(os.path.join(build, 'lw-libraries.tsv'), 'w') as f:
            for name, (kind, dirs, deps) in libraries.items():
                f.write(f'{name}\t{kind}\t{dirs}\t{deps}\t\n')
        run = subprocess.run([sys.executable, CHECK, '--root', root, build], capture_output=True, text=True)
        self.assertEqual(run.stderr, '')
        lines = run.stdout.splitlines()
        problems = [l[len('check-docs: '):] for l in lines[:-1]]
        return run.returncode, problems

    def test_clean_tree_passes(self):
        code, problems = self.check(FILES, LIBRARIES)
        self.assertEqual(problems, [])
        self.assertEqual(code, 0)

    def test_each_drift_is_refused_alone(self):
        for what, (changed, relinked, expected) in DRIFTS.items():
            with self.subTest(what):
                code, problems = self.check({**FILES, **changed}, {**LIBRARIES, **relinked})
                self.assertEqual(problems, expected)
                self.assertEqual(code, 1)


if __name__ == '__main__':
    unittest.main()
