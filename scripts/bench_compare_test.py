#!/usr/bin/env python3
"""Holds made-up benchmark summaries against a made-up baseline with scripts/bench-compare: a row 30% slower
in both halves of its rounds is shown and fails the check, 10% passes, one slow half passes. Then
scripts/run-benchmarks runs two stand-in benchmark programs (shell scripts printing headlines, one whose
ratio changes between rounds) to show the halves it writes and the marks the compare adds to the summary.
Two build folders of stand-in programs are run in turns as `make bench-compare REF=<commit>` runs a
commit's and this tree's benchmarks. Nothing is timed: no real benchmark runs. Last, every benchmark
program's opening comment says in a "Fair:" line why its reference is a fair one, and what the broker's
benchmarks' lines promise holds in their code."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import importlib.util
from importlib.machinery import SourceFileLoader

HERE = os.path.dirname(os.path.abspath(__file__))
COMPARE = os.path.join(HERE, 'bench-compare')
RUN = os.path.join(HERE, 'run-benchmarks')


def this_processor():
    loader = SourceFileLoader('bench_compare', COMPARE)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader('bench_compare', loader))
    loader.exec_module(module)
    return module.this_processor()

BASELINE = '''# Benchmark baseline

Processor: Made-up CPU 9000

Last changed 2026-01-01: made up for a test.

| what | ratio |
|---|---:|
| codec decode / reference | 1.00 |
| small ratio row | 0.05 |
| log line / reference | 1.20 |
'''


def summary(rows, processor='Made-up CPU 9000', filtered=None):
    """A summary as run-benchmarks writes it; rows are (what, median, first half, second half, verdict)."""
    text = '# Benchmark summary\n\n'
    text += '| what | ours | reference | median ratio | halves | spread | rounds | target | load | verdict |\n'
    text += '|---|---|---|---:|---:|---:|---:|---:|---:|---|\n'
    for what, median, first, second, verdict in rows:
        text += '| %s | 1 us | 1 us | %s | %s / %s | 5%% | 6 | 2.00 | 0.5 | %s |\n' % (what, median, first, second, verdict)
    text += '\n3 met, 0 missed, 0 for information.\n\nProcessor: %s\n' % processor
    if filtered:
        text += 'Filter: %s\n' % filtered
    return text


class CompareTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='lw_bench_compare_')
        self.baseline = os.path.join(self.dir, 'baseline.md')
        with open(self.baseline, 'w') as f:
            f.write(BASELINE)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def compare(self, rows, *flags):
        path = os.path.join(self.dir, 'bench-summary.md')
        with open(path, 'w') as f:
            f.write(summary(rows) if isinstance(rows, list) else rows)
        r = subprocess.run([sys.executable, COMPARE, '--baseline', self.baseline, *flags, path],
                           capture_output=True, text=True, timeout=60)
        with open(path) as f:
            return r.returncode, r.stdout + r.stderr, f.read()

    def test_slowdowns_against_the_baseline(self):
        steady = [('small ratio row', '0.05', '0.05', '0.05', 'met'), ('log line / reference', '1.21', '1.2', '1.22', 'met')]
        cases = [
            # (what the codec row shows: median, halves), slower than baseline
            (('1.30', '1.30', '1.30'), True),  # 30% slower in both halves
            (('1.10', '1.10', '1.10'), False),  # 10%
            (('1.00', '1.00', '1.00'), False),
            (('0.80', '0.80', '0.80'), False),  # faster is never shown
            (('1.30', '1.05', '1.40'), False),  # one slow half: load from elsewhere, not shown
            (('1.30', '1.40', '1.05'), False),
            (('1.21', '1.21', '1.25'), True),  # just past the limit in both
            (('1.20', '1.20', '1.20'), False),  # at the limit
        ]
        for (median, first, second), slow in cases:
            with self.subTest(median=median, first=first, second=second):
                rc, out, _ = self.compare([('codec decode / reference', median, first, second, 'met')] + steady)
                self.assertEqual(rc, 1 if slow else 0, out)
                self.assertEqual('codec decode / reference' in out, slow, out)
                self.assertNotIn('log line', out)

    def test_small_ratios_and_rows_without_a_baseline(self):
        rc, out, _ = self.compare([('small ratio row', '0.065', '0.065', '0.066', 'met'),
                                   ('a new row', '9.00', '9.00', '9.00', 'missed'),
                                   ('codec decode / reference', '1.00', '1.00', '1.00', 'met'),
                                   ('log line / reference', '1.20', '1.20', '1.20', 'met')])
        self.assertEqual(rc, 1, out)
        self.assertIn('small ratio row', out)
        self.assertNotIn('a new row', out)

    def test_rows_of_the_baseline_missing_from_the_run(self):
        steady = [('small ratio row', '0.05', '0.05', '0.05', 'met'), ('log line / reference', '1.20', '1.20', '1.20', 'met')]
        cases = [
            # (the codec row as the summary has it, or None; the run's filter), fails
            (('codec decode / reference', '1.00', '1.00', '1.00', 'met'), None, False),
            (None, None, True),  # renamed or gone without the baseline
            (('codec_bench failed: exit 1', '-', '-', '-', 'failed'), None, True),  # its program failed
            (None, 'log_bench', False),  # left out by a filter: listed only
        ]
        for codec, filtered, fails in cases:
            with self.subTest(codec=codec, filtered=filtered):
                rows = steady + ([codec] if codec else [])
                rc, out, _ = self.compare(summary(rows, filtered=filtered))
                self.assertEqual(rc, 1 if fails else 0, out)
                self.assertEqual('missing from the summary' in out, codec is None or 'failed' in codec[0], out)
                # After a run, the marks are written and the run's own status stands.
                rc, out, _ = self.compare(summary(rows, filtered=filtered), '--mark')
                self.assertEqual(rc, 0, out)

    def test_a_baseline_of_another_processor_compares_nothing(self):
        slow = [('codec decode / reference', '9.00', '9.00', '9.00', 'met')]
        rc, out, marked = self.compare(summary(slow, processor='Other CPU 1'))
        self.assertEqual(rc, 0, out)
        self.assertIn('was taken on "Made-up CPU 9000", this run on "Other CPU 1"', out)
        self.assertNotIn('codec decode', out)
        rc, out, marked = self.compare(summary(slow, processor='Other CPU 1'), '--mark')
        self.assertEqual(rc, 0, out)
        self.assertNotIn('slower than baseline', marked)
        # A baseline that names no processor holds nowhere.
        with open(self.baseline, 'w') as f:
            f.write(BASELINE.replace('Processor: Made-up CPU 9000\n', ''))
        rc, out, _ = self.compare(slow)
        self.assertEqual(rc, 0, out)
        self.assertIn('was taken on "unknown"', out)
        # Rewritten from a run on another processor, the baseline keeps none of the old processor's rows.
        rc, out, _ = self.compare(summary(slow, processor='Other CPU 1'), '--write', '--why', 'moved')
        self.assertEqual(rc, 0, out)
        with open(self.baseline) as f:
            text = f.read()
        self.assertIn('Processor: Other CPU 1\n', text)
        self.assertIn('| codec decode / reference | 9.00 |\n', text)
        self.assertNotIn('small ratio row', text)

    def test_a_summary_without_halves_uses_its_median(self):
        text = ('| what | median ratio | verdict |\n|---|---:|---|\n'
                '| codec decode / reference | 1.31 | met |\n| log line / reference | 1.30 | met |\n'
                '| small ratio row | 0.05 | met |\n\nProcessor: Made-up CPU 9000\n')
        rc, out, _ = self.compare(text)
        self.assertEqual(rc, 1, out)
        self.assertIn('codec decode', out)
        self.assertNotIn('log line', out)

    def test_mark_writes_the_baseline_beside_each_row(self):
        rows = [('codec decode / reference', '1.30', '1.30', '1.35', 'met'), ('a new row', '2.00', '2.00', '2.00', 'info'),
                ('log line / reference', '1.21', '1.2', '1.22', 'met')]
        rc, out, marked = self.compare(rows, '--mark')
        self.assertEqual(rc, 0, out)
        self.assertIn('| halves | spread | rounds | target | load | baseline | verdict |', marked)
        self.assertIn('| 6 | 2.00 | 0.5 | 1.00 | met (slower than baseline) |', marked)
        self.assertIn('| a new row | 1 us | 1 us | 2.00 | 2.00 / 2.00 | 5% | 6 | 2.00 | 0.5 | - | info |', marked)
        self.assertIn('| 1.20 | met |', marked)
        self.assertIn('3 met, 0 missed', marked)
        # Marking again (the compare target reads a marked summary) changes nothing and still finds the row.
        path = os.path.join(self.dir, 'bench-summary.md')
        r = subprocess.run([sys.executable, COMPARE, '--baseline', self.baseline, '--mark', path],
                           capture_output=True, text=True, timeout=60)
        with open(path) as f:
            self.assertEqual(f.read(), marked)
        r = subprocess.run([sys.executable, COMPARE, '--baseline', self.baseline, path], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn('codec decode', r.stdout)

    def test_the_baseline_changes_only_with_a_reason(self):
        rows = [('codec decode / reference', '1.30', '1.30', '1.35', 'met'), ('a new row', '2.00', '2.00', '2.00', 'info'),
                ('broken row', '-', '-', '-', 'failed')]
        rows_of_both = rows + [('small ratio row', '0.05', '0.05', '0.05', 'met'),
                               ('log line / reference', '1.20', '1.20', '1.20', 'met')]
        rc, out, _ = self.compare(rows, '--write')
        self.assertEqual(rc, 2, out)
        with open(self.baseline) as f:
            self.assertEqual(f.read(), BASELINE)
        rc, out, _ = self.compare(rows, '--write', '--why', 'the codec  now checks\nevery field')
        self.assertEqual(rc, 0, out)
        with open(self.baseline) as f:
            text = f.read()
        self.assertIn(': the codec now checks every field\n', text)
        # The summary's rows take their medians; rows the summary lacks keep theirs; a failed row adds none.
        self.assertIn('| codec decode / reference | 1.30 |\n| small ratio row | 0.05 |\n| log line / reference | 1.20 |\n'
                      '| a new row | 2.00 |\n', text)
        self.assertNotIn('broken row', text)
        self.assertIn('Processor: Made-up CPU 9000\n', text)
        rc, out, _ = self.compare(rows_of_both)
        self.assertEqual(rc, 0, out)

    def test_unreadable_files(self):
        rc, out, _ = self.compare('no table here\n')
        self.assertEqual(rc, 2, out)
        with open(self.baseline, 'w') as f:
            f.write('| what | ratio |\n|---|---:|\n| row | fast |\n')
        rc, out, _ = self.compare([('row', '1.00', '1.00', '1.00', 'met')])
        self.assertEqual(rc, 2, out)


# A stand-in benchmark program: its ratio in each round comes from the list, one round after another.
FAKE_BENCH = '''#!/usr/bin/env bash
n=$(cat "{counter}" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > "{counter}"
ratios=({ratios})
printf 'headline\\t%s\\t1 us\\t1 us\\t%s\\t2.00\\n' "{what}" "${{ratios[$((n - 1))]}}"
'''


class RunBenchmarksTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='lw_bench_runs_')
        os.makedirs(os.path.join(self.dir, 'release', 'bench'))
        self.baseline = os.path.join(self.dir, 'baseline.md')
        with open(self.baseline, 'w') as f:
            f.write(BASELINE.replace('Made-up CPU 9000', this_processor()).replace(
                '| small ratio row | 0.05 |\n', ''))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def program(self, name, what, ratios):
        path = os.path.join(self.dir, 'release', 'bench', name)
        with open(path, 'w') as f:
            f.write(FAKE_BENCH.format(counter=path + '.count', ratios=' '.join(ratios), what=what))
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)

    def test_halves_and_marks(self):
        # Rounds 1-3 and 4-6: a row slow only in its second half, and one slow in both.
        self.program('a_bench', 'codec decode / reference', ['1.0', '1.02', '0.98', '1.5', '1.6', '1.55'])
        self.program('b_bench', 'log line / reference', ['1.6', '1.5', '1.62', '1.55', '1.58', '1.7'])
        env = dict(os.environ, LW_BENCH_ROUNDS='6', LW_BENCH_BASELINE=self.baseline)
        r = subprocess.run(['bash', RUN, os.path.join(self.dir, 'release')], capture_output=True, text=True, env=env,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(os.path.join(self.dir, 'bench-summary.md')) as f:
            text = f.read()
        self.assertIn('| codec decode / reference | 1 us | 1 us | 1.26 | 1.00 / 1.55 |', text)
        self.assertIn('| 1.00 | met (noisy) |', text)
        self.assertIn('| log line / reference | 1 us | 1 us | 1.59 | 1.60 / 1.58 |', text)
        self.assertIn('| 1.20 | met (slower than baseline) |', text)
        self.assertIn('log line / reference: 1.60 and 1.58 against 1.20', r.stdout)
        self.assertNotIn('codec decode / reference:', r.stdout)
        self.assertIn('\nProcessor: %s\n' % this_processor(), text)
        self.assertNotIn('Filter:', text)

    def test_a_round_whose_reference_did_not_hold_leaves_its_row_without_verdict(self):
        path = os.path.join(self.dir, 'release', 'bench', 'c_bench')
        count = os.path.join(self.dir, 'rounds')
        with open(path, 'w') as f:
            f.write('#!/usr/bin/env bash\n'
                    'n=$(cat %s 2>/dev/null || echo 0); echo $((n + 1)) > %s\n'
                    'target=4.00; [ "$n" = 1 ] && target="no verdict: the sides slept"\n'
                    "printf 'headline\\tfloor row\\t1 us\\t1 us\\t2.0\\t%%s\\n' \"$target\"\n"
                    "printf 'headline\\tother row\\t1 us\\t1 us\\t2.0\\t4.00\\n'\n" % (count, count))
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        env = dict(os.environ, LW_BENCH_ROUNDS='3', LW_BENCH_BASELINE=self.baseline)
        r = subprocess.run(['bash', RUN, os.path.join(self.dir, 'release')], capture_output=True, text=True, env=env,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(os.path.join(self.dir, 'bench-summary.md')) as f:
            text = f.read()
        self.assertRegex(text, r'\| floor row \|.*\| 4\.00 \|.*no verdict: the sides slept \(1 of 3 rounds\) \|')
        self.assertRegex(text, r'\| other row \|.*\| met \|')


# A stand-in program for the runs in turns: notes its side in the shared log, prints its rows' ratios.
SIDE_BENCH = '''#!/usr/bin/env bash
echo "{side}" >> "{log}"
{lines}
'''


class BetweenTest(unittest.TestCase):
    """Two build folders of stand-in programs run in turns, as `make bench-compare REF=...` runs them."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='lw_bench_between_')
        self.log = os.path.join(self.dir, 'turns.txt')

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def program(self, side, rows, exit_code=0, before=''):
        folder = os.path.join(self.dir, side, 'bench')
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, 'a_bench')
        lines = ''.join("printf '%sheadline\\t%s\\t1 us\\t1 us\\t%s\\t2.00\\n'\n" % (before, what, ratio)
                        for what, ratio in rows)
        with open(path, 'w') as f:
            f.write(SIDE_BENCH.format(side=side, log=self.log, lines=lines) + 'exit %d\n' % exit_code)
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)

    def between(self, rounds=4):
        r = subprocess.run([sys.executable, COMPARE, '--rounds', str(rounds), '--between',
                            os.path.join(self.dir, 'ours'), os.path.join(self.dir, 'ref')],
                           capture_output=True, text=True, timeout=120)
        return r.returncode, r.stdout + r.stderr

    def test_rows_against_the_other_build(self):
        cases = [
            # (ours' rows, ours' exit), exit of the compare, a row with its verdict the output shows
            (([('codec', '1.0'), ('log', '2.0')], 0), 0, '| codec | 1.00 | 1.00 | 1.00 | 1.00 / 1.00 | same or faster |'),
            (([('codec', '1.3'), ('log', '2.0')], 0), 1, '| codec | 1.30 | 1.00 | 1.30 | 1.30 / 1.30 | slower |'),
            (([('codec', '1.1'), ('log', '2.0')], 0), 0, '| codec | 1.10 | 1.00 | 1.10 | 1.10 / 1.10 | same |'),
            (([('log', '2.0')], 0), 1, '| codec | - | - | - | - | missing from this tree |'),
            (([('codec', '1.0'), ('log', '2.0'), ('new', '3.0')], 0), 0, '| new | 3.00 | - | - | - | new in this tree |'),
            (([('codec', '1.0'), ('log', '2.0')], 1), 1, 'FAILED: a_bench: failed in this tree'),
        ]
        for (rows, exit_code), rc_wanted, shown in cases:
            with self.subTest(rows=rows, exit_code=exit_code):
                self.program('ours', rows, exit_code)
                self.program('ref', [('codec', '1.0'), ('log', '2.0')])
                rc, out = self.between()
                self.assertEqual(rc, rc_wanted, out)
                self.assertIn(shown, out)

    def test_a_colour_reset_before_a_headline_keeps_the_row(self):
        # As the benchmark library leaves it in front of the first headline, whatever its colour flag says.
        for side in ('ours', 'ref'):
            self.program(side, [('codec', '1.0')], before='\\033[m')
        rc, out = self.between(rounds=2)
        self.assertEqual(rc, 0, out)
        self.assertIn('| codec | 1.00 | 1.00 | 1.00 | 1.00 / 1.00 | same or faster |', out)

    def test_the_sides_take_turns(self):
        self.program('ours', [('codec', '1.0')])
        self.program('ref', [('codec', '1.0')])
        rc, out = self.between(rounds=4)
        self.assertEqual(rc, 0, out)
        with open(self.log) as f:
            self.assertEqual(f.read().split(), ['ours', 'ref', 'ref', 'ours', 'ours', 'ref', 'ref', 'ours'])


class FairnessLineTest(unittest.TestCase):
    def test_every_benchmark_says_why_its_reference_is_fair(self):
        bench = os.path.join(os.path.dirname(HERE), 'bench')
        programs = sorted(f for f in os.listdir(bench) if f.endswith('_bench.cc'))
        self.assertTrue(programs)
        for name in programs:
            with open(os.path.join(bench, name), encoding='utf-8') as f:
                head = []
                for line in f:
                    if not line.startswith('//'):
                        break
                    head.append(line)
            with self.subTest(program=name):
                self.assertTrue(any(line.startswith('// Fair: ') for line in head),
                                'the opening comment has no "// Fair: ..." line')


def braced(text, start):
    """The text of the brace-balanced block that opens at or after `start` (None when there is none)."""
    at = text.find('{', start)
    if at < 0:
        return None
    depth = 0
    for i in range(at, len(text)):
        if text[i] == '{':
            depth += 1
        elif text[i] == '}':
            depth -= 1
            if depth == 0:
                return text[at:i + 1]
    return None


def bodies(text, opening):
    """Every block that follows an occurrence of `opening` (a function's signature, a loop's head)."""
    out, at = [], text.find(opening)
    while at >= 0:
        block = braced(text, at)
        if block is not None:
            out.append(block)
        at = text.find(opening, at + 1)
    return out


class FairnessKeptTest(unittest.TestCase):
    """What the Fair: lines of the broker's benchmarks promise about their references, held against the code:
    a reference's process forked once and warmed outside the timing, client processes warmed before the
    passes, the socket side of the ring batched and both readers' processor time shown."""

    def source(self, name):
        with open(os.path.join(os.path.dirname(HERE), 'bench', name), encoding='utf-8') as f:
            text = f.read()
        fair = ' '.join(line[3:].strip() for line in text.splitlines() if line.startswith('// '))
        return text, fair

    def test_the_promises_hold(self):
        cases = [
            # (program, words of its opening comment, blocks (opening, in which) that must not start processes)
            ('exchange_round_trip_bench.cc', ['forked once and warmed outside the timing', 'warmed by a whole pass',
                                              'until their own rate is steady (one rule for both sides)'],
             ['double Window(int rounds)', 'double Pass()']),
            ('ring_transfer_bench.cc',
             ['sendmmsg/recvmmsg', "Both readers' processor time is shown", "the socket's sleeps in recvmmsg",
              'pauses 2 us before it looks again'], []),
            ('exchange_request_bench.cc', ['servers are started once', 'fresh processes are this program started again'],
             []),
        ]
        for name, promises, untimed in cases:
            text, fair = self.source(name)
            with self.subTest(program=name):
                for words in promises:
                    self.assertIn(words, fair)
                for opening in untimed:
                    found = bodies(text, opening)
                    self.assertTrue(found, opening)
                    for block in found:
                        self.assertNotIn('fork(', block, opening)

    def test_the_round_trip_windows_and_passes_start_no_process(self):
        text, _ = self.source('exchange_round_trip_bench.cc')
        for fn in ('void BM_RoundTrip(', 'void BM_Throughput('):
            with self.subTest(benchmark=fn):
                body = bodies(text, fn)
                self.assertEqual(len(body), 1)
                loops = bodies(body[0], 'for (auto _ : state)')
                self.assertEqual(len(loops), 1)
                for starting in ('fork(', 'Start(', 'StartServers(', 'RunClients('):
                    self.assertNotIn(starting, loops[0])
        # Both sides' throughput clients are warmed by the one rule before the timed passes, not within them.
        before = bodies(text, 'void BM_Throughput(')[0].split('for (auto _ : state)')[0]
        self.assertIn('ours_pool.WarmUntilSteady()', before)
        self.assertIn('echo_pool.WarmUntilSteady()', before)

    def test_the_ring_rows_hold_the_batched_socket_and_show_both_readers_time(self):
        text, _ = self.source('ring_transfer_bench.cc')
        batched = bodies(text, 'bool SendRecordsBatched(')[0] + bodies(text, 'void BM_SeqPacketBatched(')[0]
        self.assertIn('sendmmsg(', batched)
        self.assertIn('recvmmsg(', batched)
        for fn in ('void BM_Ring(', 'void BM_SeqPacketBatched('):
            with self.subTest(benchmark=fn):
                self.assertIn('state.counters["reader_cpu_ns"]', bodies(text, fn)[0])
        # Each reader waits at its best: the socket's blocks in recvmmsg, the ring's pauses for the look
        # interval its Fair: line names without touching the ring meanwhile.
        self.assertNotIn('MSG_DONTWAIT', batched)
        wait = bodies(text, 'void AwaitNextLook(')
        self.assertEqual(len(wait), 1)
        self.assertIn('std::chrono::microseconds(2)', wait[0])
        for touch in ('ReadNext', 'shared->', 'ring', 'header'):
            self.assertNotIn(touch, wait[0])
        self.assertIn('AwaitNextLook();', bodies(text, 'void BM_Ring(')[0])
        main = bodies(text, 'int main(')[0]
        # The rows with a target are those against the batched socket.
        self.assertRegex(main, r'BM_SeqPacketBatched/"[^;]*32 at a time", 0\.5\}')


if __name__ == '__main__':
    unittest.main()
