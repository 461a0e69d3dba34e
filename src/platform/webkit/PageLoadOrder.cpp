#include "webkit/PageLoadOrder.h"

#include <cstdint>
#include <deque>
#include <utility>

#include "dispatch/Dispatch.h"

namespace brimvale::webkit::detail {

namespace {

enum class Phase { BeforeGame,
                   AwaitingGame,
                   Free };
Phase gPhase = Phase::BeforeGame;
std::deque<std::function<void()>> gHeld;
std::uint64_t gRound = 0;  // a bound set before a reset has no effect after it
std::chrono::milliseconds gWaitAtMost = kAdPagesWaitAtMost;

void release() {
  if (gPhase == Phase::Free) return;
  gPhase = Phase::Free;
  // Started in order; a load that asks for another one has it start at once.
  auto loads = std::exchange(gHeld, {});
  for (auto& load : loads) load();
}

}  // namespace

void gamePageAwaited() {
  if (gPhase == Phase::BeforeGame) gPhase = Phase::AwaitingGame;
}

void gamePageArrived() { release(); }

void startAdPageLoad(std::function<void()> load) {
  if (gPhase != Phase::AwaitingGame) {
    load();
    return;
  }
  gHeld.push_back(std::move(load));
  if (gHeld.size() == 1) dispatch::main().after(gWaitAtMost, [round = gRound] {
    if (round == gRound) release();
  });
}

void resetPageLoadOrderForTesting(std::chrono::milliseconds waitAtMost) {
  ++gRound;
  gWaitAtMost = waitAtMost;
  gPhase = Phase::BeforeGame;
  gHeld.clear();
}

}  // namespace brimvale::webkit::detail
