// For tests run as root that check what file modes refuse: a forked child gives up the rights that let
// root ignore them, so the check runs in every run instead of skipping.
#pragma once

namespace plat::test_support {

// Drops, for the calling process, the capabilities that override file modes and ownership
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER). True when they are gone (or were never held).
bool DropFileModeOverride();

}  // namespace plat::test_support
