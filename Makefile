# Thin wrapper over CMake: `make test` (builds everything CI checks), `make demo` (the main job; builds
# only what it runs), `make bench`, `make install` (configures and builds only the client library, in
# build/client; installs it, its headers and package files under PREFIX, staged under DESTDIR).
JOBS ?= $(shell nproc)
RELEASE := build/release
ASAN := build/asan
TSAN := build/tsan
FUZZ := build/fuzz
COVERAGE := build/coverage
CLIENT := build/client
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(JOBS)
PREFIX ?= /usr/local
# The compiler cache (when install-deps has put it there) with paths taken relative to the source root and
# the working folder left out of the hash, so that a tree at the same depth as another gets its objects:
# the client-only build test compiles the library's sources once more beside build/release.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: deps configure build check-layers check-abi test test-release test-asan test-tsan fuzz fuzz-reach demo bench bench-compare bench-baseline chaos install clean

deps:
	@bash scripts/install-deps

$(RELEASE)/build.ninja: | deps
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN)/build.ninja: | deps
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLW_SANITIZE=ON

build: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

# The layers: no include, link or call against them (scripts/check-layers says what it checks).
check-layers: build
	python3 scripts/check-layers $(RELEASE)

# The client library's binary interface against the last release's (scripts/check-client-abi; also a test
# of `make test`). At a release, in the commit that raises the version (a new name raises the minor):
# python3 scripts/check-client-abi --update build/release
check-abi: build
	python3 scripts/check-client-abi $(RELEASE)

# Random order, the process and concurrency tests three times, nothing left in the shared-memory folder
# (scripts/run-tests). The layers are checked among the tests (label "layers").
test-release: build
	bash scripts/run-tests $(RELEASE) $(JOBS) 300

test-asan: deps $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS)
	bash scripts/run-tests $(ASAN) $(JOBS) 600

test: test-release test-asan

$(TSAN)/build.ninja: | deps
	cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLW_TSAN=ON

# The threaded tests under ThreadSanitizer (README, "Run the tests"): every test labelled "concurrency",
# and the fragment cache and the definition folders' first load, whose tests start processes too. Any
# report fails the test (scripts/run-tests sets the options; scripts/tsan.supp holds the proven false
# positives). The key test of the page dialog is left out: it sends its keys half a second after the
# window shows, before the page, ten times slower here, listens, and then waits for ever.
TSAN_THREADED := -L concurrency -E ^PageXvfbTest\.EnterAndEscapeReachNeitherTheDialogNorThePage$$
TSAN_NAMED := -R ^(FragmentCache|FragmentExchange|FragmentNoRoad|UnboundRequests|DmegHandler)\. -LE concurrency
test-tsan: deps $(TSAN)/build.ninja
	cmake --build $(TSAN) --target tsan-tests -j $(JOBS)
	bash scripts/run-tests $(TSAN) $(JOBS) 900 '$(TSAN_THREADED)' '$(TSAN_NAMED)'

$(FUZZ)/build.ninja: | deps
	cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DLW_FUZZ=ON

# Every fuzz entry under libFuzzer for FUZZ_SECONDS (default 60), FUZZ_JOBS at once, then a table of runs
# and findings (scripts/run-fuzz), after the table of the functions each entry's saved inputs reach
# (fuzz-reach). `make fuzz FUZZ_SECONDS=600 FUZZ_JOBS=4` for a longer campaign that leaves half of an
# 8-core machine to others. Builds only the fuzz programs and what they link.
fuzz: $(FUZZ)/build.ninja $(COVERAGE)/build.ninja
	cmake --build $(COVERAGE) --target fuzzers -j $(JOBS)
	cmake --build $(FUZZ) --target fuzzers -j $(JOBS)
	python3 scripts/check-fuzz-reach $(COVERAGE) $(FUZZ_JOBS); reach=$$?; \
	  bash scripts/run-fuzz $(FUZZ) $(FUZZ_SECONDS) $(FUZZ_JOBS) && exit $$reach

$(COVERAGE)/build.ninja: | deps
	cmake -S . -B $(COVERAGE) -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DLW_COVERAGE=ON

# Each fuzz entry's saved inputs replayed once in a coverage tree: a table of the functions each entry
# names ("// fuzz-reaches:") and how often they ran; fails when one never ran (scripts/check-fuzz-reach).
fuzz-reach: $(COVERAGE)/build.ninja
	cmake --build $(COVERAGE) --target fuzzers -j $(JOBS)
	python3 scripts/check-fuzz-reach $(COVERAGE) $(FUZZ_JOBS)

# The demo builds only what it runs (the target demo-deps), not the tests.
demo: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) --target demo-deps -j $(JOBS)
	bash scripts/demo $(RELEASE)

bench: build
	cmake --build $(RELEASE) --target benchmarks -j $(JOBS)
	bash scripts/run-benchmarks $(RELEASE)

# The rows of the last `make bench` more than 20% slower than bench/baseline.md in both halves of their
# rounds, or missing from it; fails when there is one. Runs nothing; compares nothing when the baseline was
# taken on another processor model. With REF=<commit>: builds the commit's benchmarks beside the tree
# (build/ref-<short commit>) and this tree's, runs both in turns on this machine and fails on a row of
# this tree more than 20% slower than the commit's, or missing (LW_BENCH_ROUNDS, LW_BENCH_FILTER apply).
bench-compare:
ifdef REF
	python3 scripts/bench-compare --ref "$(REF)" --jobs $(JOBS) $(RELEASE)
else
	python3 scripts/bench-compare build/bench-summary.md
endif

# Rewrites bench/baseline.md from the last `make bench`, only with a reason: make bench-baseline WHY="..."
# (the commit that carries the file says the same).
bench-baseline:
	python3 scripts/bench-compare --write --why "$(WHY)" build/bench-summary.md

# Minutes of members of the exchange killed at random (scripts/chaos says what it checks).
CHAOS_SECONDS ?= 300
CHAOS_SERVERS ?= 2
chaos: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) --target lw-exchange-peer -j $(JOBS)
	bash scripts/chaos $(RELEASE) $(CHAOS_SECONDS) $(CHAOS_SERVERS)

# The client library only (cmake/client_library.cmake), in a tree of its own configured with
# LW_CLIENT_LIBRARY_ONLY: it needs only the library's own packages (install-deps --client-library), not
# the launcher's toolkit or the test stack. The tree is configured for PREFIX each time, so that the
# library folder follows GNUInstallDirs for it (lib/<multiarch> under /usr on Debian).
install:
	@bash scripts/install-deps --client-library
	cmake -S . -B $(CLIENT) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLW_CLIENT_LIBRARY_ONLY=ON \
	  -DCMAKE_INSTALL_PREFIX="$(PREFIX)" >/dev/null
	cmake --build $(CLIENT) --target lumoclient -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(CLIENT)

clean:
	rm -rf build
