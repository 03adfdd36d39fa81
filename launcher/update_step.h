// The update step: the pre-update command file, the "_new" files, the sub-folder walk and the
// post-update command file, all in the current folder. Never fails the start-up.
#pragma once

// Runs the update step in the current folder; every failure is passed over.
void RunUpdateStep();
