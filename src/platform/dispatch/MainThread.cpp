/*
 * Tests the calling thread, so a main-thread caller finds the block finished on return.
 */
#include "dispatch/MainThread.h"

namespace brimvale::dispatch {

void runOnMain(Block block) {
  if (isMainThread()) {
    block();
  } else {
    main().async(std::move(block));
  }
}

}  // namespace brimvale::dispatch
