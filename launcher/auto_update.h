// Auto-update: files left in the "autoupdate" sub-folder of the current folder, with its control file
// "sorvelauto.ctl", are copied into the current folder (optionally only after a date, optionally only
// those matching "file" patterns) and removed from the sub-folder. Never fails the start-up.
#pragma once

// Runs the auto-update in the current folder; every failure is passed over.
void RunAutoUpdate();
