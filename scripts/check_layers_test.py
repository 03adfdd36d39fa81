#!/usr/bin/env python3
"""Runs scripts/check-layers on a small tree of three libraries made in a temporary folder: the clean tree
passes, and each way of breaking the layers is refused with exactly its own problem.

  low   (low/)          a class with an internal/ header and an internal namespace
  mid   (mid/)          links low
  mid_testing (mid/testing/)  a test-only library
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check-layers')

LIBRARIES = {
    'low': ('low', '', ''),
    'mid': ('mid', 'low', 'mid_testing'),
    'mid_testing': ('mid/testing', 'mid', ''),
}

FILES = {
    'low/widget.h': '''#pragma once
namespace lw::low {
class Widget {
 public:
  int Size() const;
  void Grow();
};
}  // namespace lw::low
namespace lw::low::internal {
int Secret();
}  // namespace lw::low::internal
''',
    'low/widget.cc': '''#include "low/widget.h"
#include "low/internal/detail.h"
namespace lw::low {
int Widget::Size() const { return internal::Secret() + internal::kDetail; }
void Widget::Grow() {}
namespace internal {
int Secret() { return 1; }
}  // namespace internal
}  // namespace lw::low
''',
    'low/internal/detail.h': '''#pragma once
namespace lw::low::internal {
constexpr int kDetail = 2;
}  // namespace lw::low::internal
''',
    'mid/gadget.h': '''#pragma once
#include "low/widget.h"
namespace lw::mid {
struct Gadget final : lw::low::Widget {
  int Twice() const;
};
}  // namespace lw::mid
''',
    'mid/gadget.cc': '''#include "mid/gadget.h"
namespace lw::mid {
// internal::Secret() in a comment is no use of it.
int Gadget::Twice() const { return 2 * Size(); }
namespace internal {
int Helper() { return 3; }
}  // namespace internal
int UseOwnHelper() { return internal::Helper(); }
}  // namespace lw::mid
''',
    'mid/sub/part.h': '''#pragma once
#include "mid/gadget.h"
namespace lw::mid {
int Part();
}  // namespace lw::mid
''',
    'mid/testing/fake_gadget.h': '''#pragma once
#include "mid/gadget.h"
''',
}

TIMED_WAIT = ('#include <chrono>\n#include <condition_variable>\n#include <mutex>\n'
              'bool Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) {\n'
              '  return cv.wait_for(lock, std::chrono::milliseconds(5)) == std::cv_status::timeout;\n}\n')

# Each mutation: files changed or added, the libraries changed, the line check-layers must print.
MUTATIONS = {
    'internal header of another library': (
        {'mid/gadget.cc': FILES['mid/gadget.cc'] + '#include "low/internal/detail.h"\n'}, {},
        'mid/gadget.cc: includes low/internal/detail.h, an internal header of low'),
    'internal namespace of another library': (
        {'mid/gadget.cc': FILES['mid/gadget.cc'].replace(
            'return 2 * Size();', 'return 2 * Size() + low::internal::Secret();')}, {},
        'mid/gadget.cc: uses internal names of low: low::internal::Secret (line 4)'),
    'internal namespace named from the global one': (
        {'mid/gadget.cc': FILES['mid/gadget.cc'] + 'int x = ::lw::low::internal::Secret();\n'}, {},
        'mid/gadget.cc: uses internal names of low: lw::low::internal::Secret (line 10)'),
    'folders in a circle': (
        {'mid/gadget.h': FILES['mid/gadget.h'].replace('#pragma once\n', '#pragma once\n#include "mid/sub/part.h"\n')},
        {}, 'folders in a circle: mid -> mid/sub -> mid '
            '(mid/gadget.h includes mid/sub/part.h; mid/sub/part.h includes mid/gadget.h)'),
    'production library linking a testing library': (
        {}, {'mid': ('mid', 'low,mid_testing', 'mid_testing')},
        'mid: a production library links the test-only mid_testing'),
    'fields walked by hand': (
        {'mid/walk.h': '#pragma once\nconst char* kNote = "NextField(p)";\n'
                       'inline void Step(const unsigned char** p) { lw::records::NextField(p); }  // NextField(p)\n'}, {},
        'mid/walk.h:3: walks fields with NextField; use FieldIterator (records/codec/field_iterator.h)'),
    'record header skipped by hand': (
        {'mid/walk.h': '#pragma once\ninline const char* Name() { return "rec + 8"; }\n'
                       'inline const unsigned char* Fields(const unsigned char* rowRecord) { return rowRecord + 8; }\n'
                       'inline const unsigned char* Eighth(const unsigned char* precise) { return precise + 8; }\n'}, {},
        'mid/walk.h:3: skips a record header by hand (rowRecord + 8); use FieldIterator::OfRecord, '
        'FieldsAfterHeader or kRecordHeaderSize'),
    'member declared in one library, defined in another': (
        {'low/widget.cc': FILES['low/widget.cc'].replace('void Widget::Grow() {}\n', ''),
         'mid/gadget.cc': FILES['mid/gadget.cc'] + 'void lw::low::Widget::Grow() {}\n'}, {},
        'mid: defines members of lw::low::Widget, which low declares (1, e.g. lw::low::Widget::Grow())'),
    'the time read past the process clock': (
        {'exchange/ring/stamp.cc': '#include <ctime>\nlong Stamp() { return std::time(nullptr); }\n'}, {},
        'exchange/ring/stamp.cc:2: std::time( reads the time, sleeps or draws at random past the process clock '
        '(platform/clock.h)'),
    # Found by what the object calls, however the source spells it.
    'a timed wait past the clock': (
        {'exchange/ring/waiter.cc': TIMED_WAIT},
        {'exchange_ring': ('exchange/ring', '', '')},
        'exchange/ring/waiter.cc: its object calls _ZNSt6chrono3_V212steady_clock3nowEv, pthread_cond_clockwait: a timed '
        'wait, a sleep or a clock reading past the process clock (platform/clock.h: WaitUntil, WaitFor, '
        'LockWithin, SleepMs)'),
    'a futex wait past the platform\'s': (
        {'exchange/ring/waiter.cc': '#include <linux/futex.h>\n#include <sys/syscall.h>\n#include <unistd.h>\n'
                          'long Park(unsigned* word) { return syscall(SYS_futex, word, FUTEX_WAIT, 0, nullptr); }\n'},
        {'exchange_ring': ('exchange/ring', '', '')},
        'exchange/ring/waiter.cc: its object calls syscall, which may wait on a futex past the platform\'s waits '
        '(platform/futex.h); SYSCALL_ALLOWED names the files that may'),
    # A file allowed to call the system for one reason makes only the calls that reason names.
    'a call an allowed file is not allowed': (
        {'exchange/ring/ring_buffer.cc': '#include <stdlib.h>\n#include <time.h>\n'
                                         'void Pause() { timespec t{0, 20000}; nanosleep(&t, nullptr); }\n'
                                         'int Draw() { return rand(); }\n'},
        {'exchange_ring': ('exchange/ring', '', '')},
        'exchange/ring/ring_buffer.cc:4: rand( reads the time, sleeps or draws at random past the process clock '
        '(platform/clock.h)'),
    'a timed wait in a file allowed only sleeps': (
        {'exchange/ring/ring_buffer.cc': TIMED_WAIT},
        {'exchange_ring': ('exchange/ring', '', '')},
        'exchange/ring/ring_buffer.cc: its object calls _ZNSt6chrono3_V212steady_clock3nowEv, pthread_cond_clockwait: '
        'a timed wait, a sleep or a clock reading past the process clock (platform/clock.h: WaitUntil, WaitFor, '
        'LockWithin, SleepMs)'),
    # Calls that leave no symbol of their callee: the raw system call, and a name looked up through the loader.
    'the clock read through syscall': (
        {'exchange/ring/waiter.cc': '#include <sys/syscall.h>\n#include <time.h>\n#include <unistd.h>\n'
                                    'long Now(timespec* t) { return syscall(SYS_clock_gettime, CLOCK_MONOTONIC, t); }\n'},
        {'exchange_ring': ('exchange/ring', '', '')},
        'exchange/ring/waiter.cc: its object calls clock_gettime (through syscall): a timed wait, a sleep or a clock '
        'reading past the process clock (platform/clock.h: WaitUntil, WaitFor, LockWithin, SleepMs)'),
    'a sleep looked up in a loaded library': (
        {'exchange/ring/waiter.cc': 'namespace plat {\nstruct DynamicLibrary {\n  void* Symbol(const char* name) const;\n};\n}\n'
                                    'void Pause(const plat::DynamicLibrary& libc) {\n'
                                    '  reinterpret_cast<unsigned (*)(unsigned)>(libc.Symbol("sleep"))(1);\n}\n'},
        {'exchange_ring': ('exchange/ring', '', '')},
        'exchange/ring/waiter.cc: its object calls sleep (looked up by name): a timed wait, a sleep or a clock '
        'reading past the process clock (platform/clock.h: WaitUntil, WaitFor, LockWithin, SleepMs)'),
    'a word of a record read at an offset by hand': (
        {'exchange/ring/reader.h': '#pragma once\n#include "records/codec/record_format.h"\n'
                         'inline unsigned Length(const unsigned char* buf) { return LoadU32(buf + 4); }\n'}, {},
        'exchange/ring/reader.h:3: reads a word at a byte offset by hand (LoadU32(buf + 4); records/codec/field_head.h '
        'reads a record\'s length word and a field\'s head'),
    'eight bytes stepped over by hand': (
        {'exchange/ring/reader.h': '#pragma once\n#include "records/codec/record_format.h"\n'
                         'inline const unsigned char* Fields(const unsigned char* buf) { return buf + 8; }\n'}, {},
        'exchange/ring/reader.h:3: steps over eight bytes by hand (buf + 8); use FieldsAfterHeader or kRecordHeaderSize'),
}

# Functions of the ring's statistics, each called as its comment says: the seam is the last, which only the
# test calls; its comment is on the declaration's last line, where no words of it are read.
RING_STATS = {
    'exchange/ring/ring_stats.h': '''#pragma once
namespace lw::exchange {
// How many appends the rings made: the ring's interface, whoever calls it.
unsigned Appends();
namespace internal {
// The largest record appended so far; the ring sizes its next block by it.
unsigned LargestRecord();
// Parses a ring's name; the ring's own source and its test call it.
int ParseRingName(const char* name);
// The appends that had to wait for room.
unsigned WaitedAppends(int ring,
                       int slot);  // used only by the test
}  // namespace internal
}  // namespace lw::exchange
''',
    'exchange/ring/ring_stats.cc': '''#include "exchange/ring/ring_stats.h"
namespace lw::exchange {
unsigned Appends() { return 3; }
namespace internal {
unsigned LargestRecord() { return 64; }
int ParseRingName(const char* name) { return name[0]; }
int RingOf(const char* name) { return ParseRingName(name) + 1; }
unsigned WaitedAppends(int ring, int slot) { return static_cast<unsigned>(ring + slot); }
}  // namespace internal
}  // namespace lw::exchange
''',
    'exchange/ring/ring_sizer.cc': '''#include "exchange/ring/ring_stats.h"
namespace lw::exchange {
unsigned NextBlock() { return 2 * internal::LargestRecord(); }
}  // namespace lw::exchange
''',
    'exchange/ring/ring_stats_test.cc': '''#include "exchange/ring/ring_stats.h"
namespace lw::exchange {
unsigned Sum() {
  return Appends() + internal::LargestRecord() + internal::ParseRingName("r") + internal::WaitedAppends(1, 2);
}
}  // namespace lw::exchange
''',
}

# Test seams in a production header, by name or by the comment that goes with the declaration: each
# header, the line refused and what the problem names.
SEAMS = {
    'a ...ForTesting name': ('#pragma once\nvoid SetHookForTesting(int);\n', 2, 'the test hook SetHookForTesting'),
    'a ...ForTest name': ('#pragma once\nvoid ResetForTest(const char* folder);\n', 2, 'the test hook ResetForTest'),
    'a ...TestHook name': ('#pragma once\nstruct Ring {\n  static void SetAppendTestHook(void (*)());\n};\n', 3,
                           'the test hook SetAppendTestHook'),
    'a comment above': ('#pragma once\n// Test seam: the next `count` allocations fail\n// (count < 0: all of them).\n'
                        'void FailNextAllocations(int count);\n', 4,
                        'FailNextAllocations is marked as a test seam ("Test seam")'),
    'a comment after': ('#pragma once\nint AllocationCount();  // for tests only\n', 2,
                        'AllocationCount is marked as a test seam ("tests only")'),
    'a header of hooks': ('// Test hooks of the host check.\n#pragma once\n\nnamespace lw {\n'
                          'int SetProbeOpener(int (*opener)());\n}  // namespace lw\n', 5,
                          'SetProbeOpener is marked as a test seam ("Test hooks")'),
    # Members a comment says are for tests, set by tests or for testing (any case).
    'for tests, after': ('#pragma once\nstruct Cache {\n  int HitCounts(int bucket);  // For tests and benchmarks\n};\n', 3,
                         'HitCounts is marked as a test seam ("For tests")'),
    'for tests, above': ('#pragma once\nstruct Mail {\n  // For tests: the waits.\n  void SetWaits(int ms);\n};\n', 4,
                         'SetWaits is marked as a test seam ("For tests")'),
    'by tests': ('#pragma once\n// The clock, replaceable by tests before the first start.\nvoid SetHooks(int (*tick)());\n', 3,
                 'SetHooks is marked as a test seam ("by tests")'),
    'for testing': ('#pragma once\nvoid Reset();  // for testing\n', 2, 'Reset is marked as a test seam ("for testing")'),
    # A count that only a test reads, said in a word or two.
    '(tests)': ('#pragma once\n// How many freed headers wait for reuse (tests).\nint CachedHeaders();\n', 3,
                'CachedHeaders is marked as a test seam ("(tests)")'),
    'used only by the tests': ('#pragma once\nstruct Cache {\n  unsigned long Hits() const;  // used only by the tests\n};\n',
                               3, 'Hits is marked as a test seam ("used only by the tests")'),
    # A section of seams whose heading the hook's type takes first: the setter further down is the seam.
    'a section of seams': ('#pragma once\n\n// Test seams of the queue.\nusing Transact = int (*)(void* client,\n'
                           '                         int* status);\nstruct Settings {\n  int wait_ms = 200;  // the lock\n};\n'
                           '// The transact senders use; returns the one before.\nTransact SetTransact(Transact t);\n', 10,
                           'SetTransact is marked as a test seam ("Test seams")'),
}
for what, (text, line, problem) in SEAMS.items():
    MUTATIONS[f'a test seam in a production header: {what}'] = (
        {'exchange/ring/ring_hook.h': text}, {},
        f'exchange/ring/ring_hook.h:{line}: {problem} '
        + ('stands in a production header' if problem.startswith('the test hook') else 'in a production header')
        + '; declare it in the library\'s testing/ folder')

# Files the rules accept: an allow-listed direct clock call, the same calls and hooks in tests and
# testing/ folders, the type of a hook in a production header (its setter is in testing/), and a
# production header that says what a test does with it without declaring a seam.
ACCEPTED = {
    'exchange/ring/ring_buffer.cc': '#include <time.h>\nvoid Pause() { timespec t{0, 20000}; nanosleep(&t, nullptr); }\n',
    'exchange/ring/ring_buffer_test.cc': '#include <unistd.h>\nint Pid() { return static_cast<int>(random()); }\n',
    'exchange/testing/ring_access.h': '// Test hooks of the ring.\n#pragma once\nvoid SetHookForTesting(int);\n'
                                      'void ResetForTest();  // test seam\n',
    'exchange/ring/ring_append.h': '#pragma once\n// Test seam: called inside Append (set through exchange/testing).\n'
                                   'using RingAppendHook = void (*)();\n',
    'exchange/ring/ring_pool.h': '#pragma once\nstruct Pool {\n  // Only pools made for a while (tests) are destroyed.\n'
                                 '  ~Pool();\n};\n',
    'exchange/ring/ring_memory.h': '// Blocks of the ring, from one function.\n//\n// The failure plan is a test seam '
                                   'of exchange/testing.\n#pragma once\n\nvoid* Alloc(unsigned n);\n',
    # A section of seams ends at a blank line, and marks neither the members of its types nor the lines
    # that go on a declaration.
    'exchange/ring/ring_queue.h': '#pragma once\n// Test seams of the queue.\nusing Transact = int (*)(void* client,\n'
                                  '                         int* status);\nstruct Settings {\n  int wait_ms = 200;\n};\n\n'
                                  '// Facts of the queue.\nint QueuedSenders();\n',
}


# The spellings of a hand offset the offset rule refuses beyond the plain "LoadU32(buf + 4)" and "buf + 8":
# each alone in a header that handles records, with the problem it is refused with.
OFFSET_HEAD = '#pragma once\n#include "records/codec/record_format.h"\n'
OFFSET_SPELLINGS = {
    'eight bytes stepped over by index': (
        'inline const unsigned char* Fields(const unsigned char* head) { return &head[8]; }\n',
        'exchange/ring/reader.h:3: steps over eight bytes by hand (&head[8]); use FieldsAfterHeader or kRecordHeaderSize'),
    'eight bytes stepped over, the eight first': (
        'inline const unsigned char* Fields(const unsigned char* head) { return 8 + head; }\n',
        'exchange/ring/reader.h:3: steps over eight bytes by hand (8 + head); use FieldsAfterHeader or kRecordHeaderSize'),
    'a word read at a named offset': (
        'constexpr int kHead = 4;\ninline unsigned Length(const unsigned char* buf) { return LoadU32(buf + kHead); }\n',
        'exchange/ring/reader.h:4: reads a word at a byte offset by hand (LoadU32(buf + kHead); records/codec/field_head.h '
        'reads a record\'s length word and a field\'s head'),
    'a word read at an index': (
        'inline unsigned Length(const unsigned char* buf) { return LoadU32(&buf[4]); }\n',
        'exchange/ring/reader.h:3: reads a word at a byte offset by hand (LoadU32(&buf[4]); records/codec/field_head.h '
        'reads a record\'s length word and a field\'s head'),
}
# Offsets the rule reads as stated: the codec's own constants, and those a layout header of a format of
# its own declares; a step of eight that is no pointer's (a size, a product).
OFFSET_STATED = {
    'records/codec/field_iterator.h': '#pragma once\nconstexpr long kRecordHeaderSize = 8;\n',
    'exchange/ring/datagram_layout.h': '#pragma once\nconstexpr int kSenderAt = 2;\n',
    'exchange/ring/reader.h': OFFSET_HEAD + '#include "exchange/ring/datagram_layout.h"\n'
                              'inline unsigned Sender(const unsigned char* buf) { return LoadU32(buf + kSenderAt); }\n'
                              'inline unsigned Body(const unsigned char* buf) { return LoadU32(buf + kRecordHeaderSize); }\n'
                              'inline int Size(int n) { return 2 * 8 + n * 8; }\n',
}


def have_tools():
    return all(shutil.which(t) for t in ('c++', 'ar', 'nm'))


class CheckLayersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Objects by source path and text: most trees share most files, and compiling is the slow part.
        cls.objects = tempfile.TemporaryDirectory()
        cls.compiled = {}

    @classmethod
    def tearDownClass(cls):
        cls.objects.cleanup()

    def compile(self, root, src, text):
        key = (src, text)
        if key not in self.compiled:
            obj = os.path.join(self.objects.name, f'{len(self.compiled)}.o')
            subprocess.run(['c++', '-std=c++20', '-c', '-I', root, os.path.join(root, src), '-o', obj], check=True)
            self.compiled[key] = obj
        return self.compiled[key]

    def make_tree(self, files, libraries, programs=None):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        root, build = os.path.join(tmp.name, 'src'), os.path.join(tmp.name, 'build')
        os.makedirs(build)
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), 'w') as f:
                f.write(text)
        with open(os.path.join(build, 'lw-libraries.tsv'), 'w') as f:
            for name, (dirs, deps, test_deps) in libraries.items():
                f.write(f'{name}\tlibrary\t{dirs}\t{deps}\t{test_deps}\n')
        # Each library's archive from the sources directly in its folder.
        for name, (dirs, _, _) in libraries.items():
            sources = sorted(p for p in files if os.path.dirname(p) == dirs and p.endswith('.cc')
                             and not p.endswith('_test.cc'))
            if not sources:
                continue
            objects = [self.compile(root, src, files[src]) for src in sources]
            # Each object where the build keeps it (the rules that read an object's calls find them there),
            # then the archive: each newer than what it is made from, as after a build.
            target = os.path.join(build, dirs, 'CMakeFiles', f'{name}.dir')
            os.makedirs(target, exist_ok=True)
            for src, obj in zip(sources, objects):
                shutil.copy(obj, os.path.join(target, os.path.basename(src) + '.o'))
            subprocess.run(['ar', 'rcs', os.path.join(build, f'lib{name}.a')] + objects, check=True)
        # Programs (tests among them) are objects only: the rules read what they call.
        for name, sources in (programs or {}).items():
            target = os.path.join(build, 'CMakeFiles', f'{name}.dir')
            os.makedirs(target, exist_ok=True)
            for src in sources:
                os.makedirs(os.path.dirname(os.path.join(target, src)), exist_ok=True)
                shutil.copy(self.compile(root, src, files[src]), os.path.join(target, src + '.o'))
        return root, build

    def check(self, files, libraries, programs=None):
        root, build = self.make_tree(files, libraries, programs)
        run = subprocess.run([sys.executable, CHECK, '--root', root, build], capture_output=True, text=True)
        lines = run.stdout.splitlines()
        problems = [l[len('check-layers: '):] for l in lines[:-1]]
        return run.returncode, problems

    @unittest.skipUnless(have_tools(), 'needs c++, ar and nm')
    def test_clean_tree_passes(self):
        code, problems = self.check(FILES, LIBRARIES)
        self.assertEqual(problems, [])
        self.assertEqual(code, 0)

    @unittest.skipUnless(have_tools(), 'needs c++, ar and nm')
    def test_allowed_clock_calls_and_hooks_in_tests_pass(self):
        code, problems = self.check({**FILES, **ACCEPTED}, LIBRARIES)
        self.assertEqual(problems, [])
        self.assertEqual(code, 0)

    @unittest.skipUnless(have_tools(), 'needs c++, ar and nm')
    def test_a_tree_configured_inside_the_build_is_not_read(self):
        # A test's own build of some libraries (the client library alone) lies inside the build tree
        # while it runs; its archives are not this tree's, even when they would break the layers.
        root, build = self.make_tree(FILES, LIBRARIES)
        inner = os.path.join(build, 'client_only', 'tree')
        os.makedirs(inner)
        open(os.path.join(inner, 'CMakeCache.txt'), 'w').close()
        broken = FILES['mid/gadget.cc'] + 'void lw::low::Widget::Grow() {}\n'
        with open(os.path.join(root, 'mid/broken.cc'), 'w') as f:
            f.write(broken)
        subprocess.run(['ar', 'rcs', os.path.join(inner, 'libmid.a'), self.compile(root, 'mid/broken.cc', broken)],
                       check=True)
        os.remove(os.path.join(root, 'mid/broken.cc'))
        run = subprocess.run([sys.executable, CHECK, '--root', root, build], capture_output=True, text=True)
        self.assertEqual(run.stdout.splitlines()[:-1], [])
        self.assertEqual(run.returncode, 0)

    @unittest.skipUnless(have_tools(), 'needs c++, ar and nm')
    def test_each_mutation_is_refused_alone(self):
        for what, (changed, relinked, expected) in MUTATIONS.items():
            with self.subTest(what):
                code, problems = self.check({**FILES, **changed}, {**LIBRARIES, **relinked})
                self.assertEqual(problems, [expected])
                self.assertEqual(code, 1)

    @unittest.skipUnless(have_tools(), 'needs c++, ar and nm')
    def test_the_clock_looked_up_with_dlsym_is_refused(self):
        # The call leaves no clock_gettime among the object's symbols: the name in the look-up is the call.
        peek = ('#include <dlfcn.h>\n#include <time.h>\nint Now(timespec* t) {\n'
                '  auto f = reinterpret_cast<int (*)(clockid_t, timespec*)>(dlsym(RTLD_NEXT, "clock_gettime"));\n'
                '  return f(CLOCK_MONOTONIC, t);\n}\n')
        code, problems = self.check({**FILES, 'exchange/ring/clock_peek.cc': peek},
                                    {**LIBRARIES, 'exchange_ring': ('exchange/ring', '', '')})
        self.assertEqual(problems, [
            'exchange/ring/clock_peek.cc: its object calls clock_gettime (looked up by name): a timed wait, a sleep '
            'or a clock reading past the process clock (platform/clock.h: WaitUntil, WaitFor, LockWithin, SleepMs)',
            'exchange/ring/clock_peek.cc: its object calls dlsym, which finds the process\'s own functions past its '
            'layers; look up a loaded library\'s exports through plat::DynamicLibrary (platform/dynamic_library.h)'])
        self.assertEqual(code, 1)

    @unittest.skipUnless(have_tools(), 'needs c++, ar and nm')
    def test_objects_older_than_their_sources_are_not_judged(self):
        # A timed wait written into a source after its object was made: the old object calls nothing
        # timed, so judging it would pass; the check asks for a build instead.
        libraries = {**LIBRARIES, 'exchange_ring': ('exchange/ring', '', '')}
        root, build = self.make_tree({**FILES, 'exchange/ring/waiter.cc': 'int Wait() { return 0; }\n'}, libraries)
        source = os.path.join(root, 'exchange/ring/waiter.cc')
        with open(source, 'w') as f:
            f.write(TIMED_WAIT)
        made = os.stat(os.path.join(build, 'exchange/ring/CMakeFiles/exchange_ring.dir/waiter.cc.o')).st_mtime
        os.utime(source, (made + 10, made + 10))
        run = subprocess.run([sys.executable, CHECK, '--root', root, build], capture_output=True, text=True)
        self.assertEqual(run.stdout.splitlines()[:-1], [
            f'check-layers: exchange/ring/CMakeFiles/exchange_ring.dir/waiter.cc.o is older than '
            f'exchange/ring/waiter.cc: build first (cmake --build {os.path.relpath(build)}); the object rules '
            f'judge only objects as new as their sources'])
        self.assertEqual(run.returncode, 1)

    @unittest.skipUnless(have_tools(), 'needs c++, ar and nm')
    def test_an_internal_function_only_tests_call_is_refused_in_a_production_header(self):
        libraries = {**LIBRARIES, 'exchange_ring': ('exchange/ring', '', '')}
        programs = {'exchange_ring_tests': ['exchange/ring/ring_stats_test.cc']}
        code, problems = self.check({**FILES, **RING_STATS}, libraries, programs)
        self.assertEqual(problems, [
            'exchange/ring/ring_stats.h:11: lw::exchange::internal::WaitedAppends is called only by tests '
            '(exchange_ring_tests); declare it in the library\'s testing/ folder'])
        self.assertEqual(code, 1)
        # Declared in the library's testing/ folder instead, it is where it belongs.
        header = RING_STATS['exchange/ring/ring_stats.h']
        moved = {
            'exchange/ring/ring_stats.h': header[:header.index('// The appends')] + header[header.index('}  // namespace internal'):],
            'exchange/ring/testing/ring_stats_access.h': '#pragma once\nnamespace lw::exchange::internal {\n'
                                                         'unsigned WaitedAppends(int ring, int slot);\n}\n',
            'exchange/ring/ring_stats_test.cc': '#include "exchange/ring/testing/ring_stats_access.h"\n'
                                                + RING_STATS['exchange/ring/ring_stats_test.cc'],
        }
        code, problems = self.check({**FILES, **RING_STATS, **moved}, libraries, programs)
        self.assertEqual(problems, [])
        self.assertEqual(code, 0)


    @unittest.skipUnless(have_tools(), 'needs c++, ar and nm')
    def test_each_hand_offset_spelling_is_refused(self):
        for what, (line, expected) in OFFSET_SPELLINGS.items():
            with self.subTest(what):
                code, problems = self.check({**FILES, 'exchange/ring/reader.h': OFFSET_HEAD + line}, LIBRARIES)
                self.assertEqual(problems, [expected])
                self.assertEqual(code, 1)

    @unittest.skipUnless(have_tools(), 'needs c++, ar and nm')
    def test_offsets_the_codec_or_a_layout_states_pass(self):
        code, problems = self.check({**FILES, **OFFSET_STATED}, LIBRARIES)
        self.assertEqual(problems, [])
        self.assertEqual(code, 0)


if __name__ == '__main__':
    unittest.main()
