#pragma once
// Work that belongs to the main thread (GTK widgets, state only the main loop touches), asked for
// from any thread.
#include "dispatch/Dispatch.h"

namespace brimvale::dispatch {

// Runs `block` at once when called on the main thread, else posts it to the main queue (it runs
// on a later turn of the main loop, after the blocks posted before it).
void runOnMain(Block block);

}  // namespace brimvale::dispatch
