#!/usr/bin/env python3
"""The binary-interface check (scripts/check-client-abi) on small libraries of its own: a release taken as
the baseline, then one planted change at a time, each built and shipped as the client library is (a
soname, the debug information in a file of its own). A class that grows, a name that goes, a virtual
function put before the others, a name added without a new minor version and a reserved tail that shrinks
or moves fail the check; a name added with a new minor version passes, and so do members taken from a
reserved tail and a change that comes with a new major version and soname. The baseline is taken again
only with a new version, and a missing abidiff fails the check."""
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
#ifdef TAIL_MOVED
  int taken = 0;
#endif
  int wait_ms = 200;
#if defined(TAIL_USED)
  int taken = 0;
  short also = 0;
  int reserved[1] = {};
#elif defined(TAIL_SHRUNK) || defined(TAIL_MOVED)
  int reserved[2] = {};
#else
  int reserved[3] = {};
#endif
};
Settings GetSettings();
void SetSettings(const Settings& settings);
// An array without a length (abidw: size "infinite"), which the look for reserved tails passes over.
struct Blob {
  int length;
  char bytes[];
};
int BlobLength(const Blob* blob);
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
int BlobLength(const Blob* blob) { return blob->length; }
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
        r = cls.run_check(cls.library('release', []), '--update')
        assert r.returncode == 0, r.stdout

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def library(cls, name, defines, version='3.0.0'):
        """(library, debug file, version) of the small library built with the defines."""
        folder = os.path.join(cls.work, name)
        os.makedirs(folder)
        major = version.split('.')[0]
        library = os.path.join(folder, 'liblumoclient.so.' + version)
        subprocess.run(['g++', '-std=c++20', '-O2', '-g', '-fPIC', '-shared', '-Wl,-soname,liblumoclient.so.' + major,
                        '-o', library, os.path.join(cls.work, 'journal.cc')] + ['-D' + d for d in defines], check=True)
        debug = library + '.debug'
        subprocess.run(['objcopy', '--only-keep-debug', library, debug], check=True)
        return library, debug, version

    @classmethod
    def run_check(cls, built, *extra, baseline=None, env=None):
        library, debug, version = built
        return subprocess.run([sys.executable, CHECK, '--library', library, '--debug', debug, '--version', version,
                               '--baseline', baseline or cls.baseline] + list(extra),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)

    def expect(self, name, defines, status, words, version='3.0.0'):
        r = self.run_check(self.library(name, defines, version))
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
        self.expect('virtual', ['VIRTUAL_FIRST'], 1, ['lw::Journal::Read', 'breaks programs', 'lw::Journal::Planted()'])

    def test_an_added_name_passes_with_a_new_minor_version_only(self):
        for version, status, words in (
                ('3.1.0', 0, ['keeps the interface', '1 name(s) added in 3.1.0']),
                ('3.0.0', 1, ['exports 1 name(s) that 3.0.0 (the baseline) lacks, yet says 3.0.0', 'lw::Added(int)',
                              'Raise LW_CLIENT_VERSION_MINOR']),
                ('3.0.1', 1, ['lacks, yet says 3.0.1', 'lw::Added(int)'])):
            with self.subTest(version=version):
                self.expect('added-' + version, ['ADDED'], status, words, version)

    def test_members_taken_from_a_reserved_tail_pass_and_any_other_use_fails(self):
        for define, status, words in (
                ('TAIL_USED', 0, ['lw::Settings: taken, also taken from reserved (bits 32-96', 'allowed',
                                  'keeps the interface']),
                ('TAIL_SHRUNK', 1, ['type size changed from 128 to 96', 'lw::Settings has a reserved tail, but its '
                                    'size changed', 'breaks programs']),
                ('TAIL_MOVED', 1, ["'int wait_ms' offset changed from 0 to 32", 'the member wait_ms before the tail changed '
                                   'or moved', 'breaks programs'])):
            with self.subTest(define=define):
                self.expect(define.lower(), [define], status, words)

    def test_a_new_major_version_with_its_soname_passes(self):
        self.expect('major', ['GROWN', 'GONE'], 0, ['new major version (4)'], version='4.0.0')

    def test_a_soname_without_the_major_version_fails(self):
        library, debug, _ = self.library('mismatch', [])
        r = self.run_check((library, debug, '4.0.0'))
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn('does not carry the major version 4', r.stdout)

    def test_the_baseline_is_taken_again_only_with_a_new_version_that_keeps_the_interface(self):
        baseline = os.path.join(self.work, 'retaken.abi.xz')
        shutil.copyfile(self.baseline, baseline)
        for name, defines, version, status, words in (
                ('retake-same', ['ADDED'], '3.0.0', 1, ['the baseline is 3.0.0\'s and the library says 3.0.0']),
                ('retake-broken', ['GROWN', 'ADDED'], '3.1.0', 1, ['type size changed', 'not taken']),
                ('retake-new', ['ADDED'], '3.1.0', 0, ['wrote', '(3.1.0, soname liblumoclient.so.3']),
                ('retake-back', [], '3.0.5', 1, ['the baseline is 3.1.0\'s and the library says 3.0.5'])):
            with self.subTest(name=name):
                r = self.run_check(self.library(name, defines, version), '--update', baseline=baseline)
                self.assertEqual(r.returncode, status, r.stdout)
                for w in words:
                    self.assertIn(w, r.stdout)
        # The retaken baseline is 3.1.0's: a library below it fails, the release with the added name passes.
        r = self.run_check(self.library('below', ['ADDED'], '3.0.9'), baseline=baseline)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn('says 3.0.9, below the baseline\'s 3.1.0', r.stdout)
        r = self.run_check(self.library('at', ['ADDED'], '3.1.0'), baseline=baseline)
        self.assertEqual(r.returncode, 0, r.stdout)

    def test_a_missing_abidiff_fails_the_check(self):
        # Every tool the check runs but the abigail ones, in a folder of its own as the whole PATH.
        tools = os.path.join(self.work, 'tools')
        os.makedirs(tools)
        for name in ('readelf', 'objcopy', 'nm', 'c++filt'):
            os.symlink(shutil.which(name), os.path.join(tools, name))
        r = self.run_check(self.library('no-abidiff', []), env=dict(os.environ, PATH=tools))
        self.assertEqual(r.returncode, 2, r.stdout)
        self.assertIn('abidiff not found', r.stdout)


if __name__ == '__main__':
    unittest.main()
