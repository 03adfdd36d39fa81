#!/usr/bin/env python3
"""Runs scripts/check-fuzz-names on a small tree made in a temporary folder: one fuzz entry, built as a
replaying program whose reader checks a magic word before it reaches the function it exists for. The sound
entry passes, with and without --reach; a stale name, a missing saved input, an entry naming nothing and
saved inputs that all stop at the format check are each refused with their own problem.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check-fuzz-names')

ENTRY = '''// A reader whose format check is the word "GOOD" at the start.
// fuzz-reaches: demo::Reader::PastTheCheck
#include <cstdio>
#include <cstring>
namespace demo {
struct Reader {
  static int PastTheCheck(const unsigned char* data, unsigned long size);
  static int Read(const unsigned char* data, unsigned long size) {
    if (size < 4 || std::memcmp(data, "GOOD", 4) != 0) return 0;
    return PastTheCheck(data + 4, size - 4);
  }
};
int Reader::PastTheCheck(const unsigned char* data, unsigned long size) {
  int sum = 0;
  for (unsigned long i = 0; i < size; ++i) sum += data[i];
  return sum;
}
}  // namespace demo
int main(int argc, char** argv) {
  int total = 0;
  for (int i = 1; i < argc; ++i) {
    unsigned char buffer[256];
    std::FILE* f = std::fopen(argv[i], "rb");
    if (!f) return 1;
    const unsigned long n = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    total += demo::Reader::Read(buffer, n);
  }
  std::printf("%d\\n", total & 1);
  return 0;
}
'''


class CheckFuzzNamesTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='lw_fuzz_names_')
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.build = os.path.join(self.root, 'build')
        os.makedirs(self.build)
        self.stem = os.path.join(self.root, 'demo', 'reader_fuzz')
        os.makedirs(os.path.dirname(self.stem))
        with open(os.path.join(self.build, 'lw-fuzzers.tsv'), 'w') as f:
            f.write(f'demo_reader_fuzz\t{self.stem}\t4096\n')
        self.write_entry(ENTRY)
        self.save('_seeds', 'sound', b'GOOD and more')
        self.save('_regressions', 'short', b'GO')

    def write_entry(self, text):
        with open(self.stem + '.cc', 'w') as f:
            f.write(text)
        subprocess.run(['c++', '-O0', '-g', '-o', os.path.join(self.build, 'demo_reader_fuzz_replay'),
                        self.stem + '.cc'], check=True)

    def save(self, folder, name, data):
        os.makedirs(self.stem + folder, exist_ok=True)
        with open(os.path.join(self.stem + folder, name), 'wb') as f:
            f.write(data)

    def check(self, *options):
        run = subprocess.run([sys.executable, CHECK, *options, self.build], capture_output=True, text=True)
        return run.returncode, run.stdout

    def assertRefused(self, problem, *options):
        code, out = self.check(*options)
        self.assertEqual(1, code, out)
        self.assertIn(problem, out)
        self.assertIn('1 problem(s)', out)

    def test_a_sound_entry_passes(self):
        for options in ([], ['--reach']):
            code, out = self.check(*options)
            self.assertEqual(0, code, out)
            self.assertIn('1 fuzz entries, 0 problem(s)', out)

    def test_a_stale_name_is_refused(self):
        self.write_entry(ENTRY.replace('fuzz-reaches: demo::Reader::PastTheCheck',
                                       'fuzz-reaches: demo::Reader::Renamed'))
        self.assertRefused('names demo::Reader::Renamed, which demo_reader_fuzz_replay does not define')
        self.assertRefused('names demo::Reader::Renamed, which gdb does not find', '--reach')

    def test_an_entry_without_saved_inputs_is_refused(self):
        shutil.rmtree(self.stem + '_seeds')
        shutil.rmtree(self.stem + '_regressions')
        self.assertRefused('no saved input')

    def test_an_entry_naming_nothing_is_refused(self):
        self.write_entry(ENTRY.replace('// fuzz-reaches: demo::Reader::PastTheCheck\n', ''))
        self.assertRefused('names no function')

    def test_a_line_mark_passes_when_reached_and_is_refused_when_stale(self):
        marked = ENTRY.replace('// fuzz-reaches: demo::Reader::PastTheCheck',
                               '// fuzz-reaches: reader_fuzz.cc: for (unsigned long i = 0; i < size; ++i)')
        self.write_entry(marked)
        for options in ([], ['--reach']):
            code, out = self.check(*options)
            self.assertEqual(0, code, out)
        self.save('_seeds', 'sound', b'BAD!')
        self.assertRefused('never reaches reader_fuzz.cc: for', '--reach')
        self.write_entry(marked.replace('reader_fuzz.cc: for (unsigned long i = 0; i < size; ++i)',
                                        'reader_fuzz.cc: while (size--)'))
        self.assertRefused('the text stands on 0 lines of reader_fuzz.cc, not one')

    def test_inputs_that_stop_at_the_format_check_are_refused_by_the_reach_run(self):
        self.save('_seeds', 'sound', b'BAD!')
        code, out = self.check()
        self.assertEqual(0, code, out)  # the names alone cannot tell
        self.assertRefused('never reaches demo::Reader::PastTheCheck', '--reach')


if __name__ == '__main__':
    unittest.main()
