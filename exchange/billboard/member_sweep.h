// The named objects a member of the exchange makes for itself (its billboard section, its billboard
// event, its doorbell, its request segments) go with it when it ends normally; a killed member leaves
// them. Whoever opens the mall, and a serving process when idle, removes those of ended members.
#pragma once

namespace lw::exchange {

// Removes the objects above of our user whose process has ended and that nobody holds any longer (a
// process that took up the same pid holds its own, so they stay). Returns how many went.
int RemoveObjectsOfEndedMembers();

}  // namespace lw::exchange
