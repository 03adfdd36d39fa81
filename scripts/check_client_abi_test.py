#!/usr/bin/env python3
"""The binary-interface check (scripts/check-client-abi) on small libraries of its own: a release taken as
the baseline, then one planted change at a time, each built and shipped as the client library is (a
soname, the debug information in a file of its own). A class that grows, a name that goes and a virtual
function put before the others fail the check; a name added passes, and so does a change that comes with
a new major version and soname."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check-client-abi')

HEADER = r'''
#pragma once
namespace lw {
class Journal {
 public:
  Journal();
  virtual ~Journal();
#ifdef VIRTUAL_FIRST
  virtual int Planted();
#endif
  virtual int Read(int x);
  int Tell() const { return pos_; }
  int Size = 0;
 private:
  int pos_ = 0;
#ifdef GROWN
  long more_ = 0;
#endif
};
struct Settings {
  int wait_ms = 200;
  int reserved[3] = {};
};
Settings GetSettings();
void SetSettings(const Settings& settings);
#ifndef GONE
void Gone(int);
#endif
#ifdef ADDED
void Added(int);
#endif
}  // namespace lw
'''

SOURCE = r'''
#include "journal.h"
namespace lw {
Journal::Journal() = default;
Journal::~Journal() = default;
#ifdef VIRTUAL_FIRST
int Journal::Planted() { return 1; }
#endif
int Journal::Read(int x) { return x + pos_ + Tell(); }
Settings GetSettings() { return {}; }
void SetSettings(const Settings&) {}
#ifndef GONE
void Gone(int) {}
#endif
#ifdef ADDED
void Added(int) {}
#endif
}  // namespace lw
'''


class CheckClientAbiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='lw_check_client_abi_')
        with open(os.path.join(cls.work, 'journal.h'), 'w') as f:
            f.write(HEADER)
        with open(os.path.join(cls.work, 'journal.cc'), 'w') as f:
            f.write(SOURCE)
        cls.baseline = os.path.join(cls.work, 'release.abi.xz')
        cls.run_check(cls.library('release', []), '--update')

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def library(cls, name, defines, major=3):
        """(library, debug file, major) of the small library built with the defines."""
        folder = os.path.join(cls.work, name)
        os.makedirs(folder)
        library = os.path.join(folder, 'liblumoclient.so.%d.0.0' % major)
        subprocess.run(['g++', '-std=c++20', '-O2', '-g', '-fPIC', '-shared', '-Wl,-soname,liblumoclient.so.%d' % major,
                        '-o', library, os.path.join(cls.work, 'journal.cc')] + ['-D' + d for d in defines], check=True)
        debug = library + '.debug'
        subprocess.run(['objcopy', '--only-keep-debug', library, debug], check=True)
        return library, debug, major

    @classmethod
    def run_check(cls, built, *extra):
        library, debug, major = built
        return subprocess.run([sys.executable, CHECK, '--library', library, '--debug', debug, '--major', str(major),
                               '--baseline', cls.baseline] + list(extra),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def expect(self, name, defines, status, words, major=3):
        r = self.run_check(self.library(name, defines, major))
        self.assertEqual(r.returncode, status, r.stdout)
        for w in words:
            self.assertIn(w, r.stdout)

    def test_the_release_itself_passes(self):
        self.expect('same', [], 0, ['keeps the interface'])

    def test_a_class_that_grows_fails(self):
        self.expect('grown', ['GROWN'], 1, ["type size changed from 128 to 192", "more_", 'breaks programs'])

    def test_a_removed_name_fails(self):
        self.expect('gone', ['GONE'], 1, ['1 Removed function', 'lw::Gone(int)', 'breaks programs'])

    def test_a_virtual_function_put_before_the_others_fails(self):
        self.expect('virtual', ['VIRTUAL_FIRST'], 1, ['lw::Journal::Read', 'breaks programs'])

    def test_an_added_name_passes(self):
        self.expect('added', ['ADDED'], 0, ['keeps the interface'])

    def test_a_new_major_version_with_its_soname_passes(self):
        self.expect('major', ['GROWN', 'GONE'], 0, ['new major version (4)'], major=4)

    def test_a_soname_without_the_major_version_fails(self):
        r = self.run_check(self.library('mismatch', [], major=3)[:2] + (4,))
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn('does not carry the major version 4', r.stdout)


if __name__ == '__main__':
    unittest.main()
