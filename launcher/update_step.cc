/*
 * Defines RunUpdateStep with an empty body: it returns at once.
 */
#include "launcher/update_step.h"

void RunUpdateStep() {}
