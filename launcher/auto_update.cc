/*
 * Returns at once: calling it touches no file and reports nothing.
 */
#include "launcher/auto_update.h"

void RunAutoUpdate() {}
