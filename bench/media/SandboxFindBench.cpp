// How long finding the decoders' sandbox takes: the trials of each way, as the first picture or clip
// of a run waits for them. Found RUNS times (default 5) on this thread, each from nothing; prints
// each run's time, the way found and the median.
//   build/bench/media/bench_sandbox_find [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mediadecoder/DecoderSandbox.h"

int main(int argc, char** argv) {
  using namespace brimvale::mediadecoder;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<double> seconds;
  for (int run = 0; run < runs; ++run) {
    testing::findDecoderSandboxAgain();
    const auto before = std::chrono::steady_clock::now();
    const DecoderSandboxFacts& facts = decoderSandbox();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count());
    std::printf("run %d: %.3f s, %s\n", run + 1, seconds.back(),
                facts.way == SandboxWay::Namespaces ? "namespaces"
                : facts.way == SandboxWay::Landlock ? "Landlock"
                                                    : "none");
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("median find: %.3f s over %d runs\n", seconds[seconds.size() / 2], runs);
  return 0;
}
