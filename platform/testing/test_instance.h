// The shared-memory instance of a test process. Every test program links test_instance.cc, which gives
// the process an instance prefix of its own before anything else runs: "lwt.<run>.<pid>.", where <run>
// names the suite run (LW_TEST_RUN, set by `make test`, so that the run's leftovers can be found and
// named afterwards). Forked children keep their parent's prefix; a helper program that a test starts
// gets it through InstanceArgument() and takes it up with ApplyInstanceArgument(). The process also gets
// a runtime folder of its own: XDG_RUNTIME_DIR names a private folder "/tmp/lwt.<run>.<pid>.run.*",
// which the programs it starts inherit and which goes when the process ends.
#pragma once

#include <string>
#include <string_view>

namespace plat::test_support {

// The name stem of every object a test process of this run makes ("lwt.<run>.").
std::string RunStem();

// "--shm-instance=<prefix>" for a helper program's command line.
std::string InstanceArgument();
// Takes up the prefix when `arg` is an instance argument; false (and nothing changed) otherwise.
bool ApplyInstanceArgument(std::string_view arg);

}  // namespace plat::test_support
