#pragma once
// The few names the pieces that make a decoder's sandbox share with a decoder's life
// (DecoderProcess.h): its kinds, their limits, the sandbox's ways and the descriptors it is given.
#include <chrono>
#include <cstdint>

namespace brimvale::mediadecoder {

enum class DecoderKind {
  Image,  // one picture
  Video,  // one clip, played
};

struct DecoderLimits {
  std::uint64_t dataBytes;     // RLIMIT_DATA: its heap and its private writable mappings, stacks aside
  std::chrono::seconds cpu;    // RLIMIT_CPU, all its threads together
  int atOnce;                  // decoders of the kind running at one time
  int tasks;                   // RLIMIT_NPROC in its sandbox: its threads and the sandbox's own process
  std::uint64_t addressBytes;  // RLIMIT_AS: every mapping, its libraries and thread stacks included
  // Decoder processes of the kind in the whole app, each counted from its start to its reap: those
  // at work, those idle between an ad's pictures, and those started ahead. The decoders' cgroup is
  // sized from it.
  int processes;
};

// Image: 384 MiB of data, 30 s, 6 at once, 16 tasks, 1 GiB of address space, 8 processes (the 6 at
// work and the 2 started ahead); Video: 768 MiB, 600 s, 2 at once, 64 tasks, 3 GiB, 3 processes (the
// 2 at work and the 1 started ahead). (Measured in the decoders' tests on 8 cores: a picture
// decoder runs at most 2 threads and maps at most 434 MiB; a clip's at most 16 threads, with its
// pools capped, and 1.6 GiB at its data limit, its libraries alone some 750 MiB.)
DecoderLimits limitsFor(DecoderKind kind);

// How a decoder's sandbox is made (DecoderSandbox.h): found once per run.
enum class SandboxWay {
  Namespaces,
  Landlock,
  None,  // no decoder starts
};

// A descriptor of the app's that the decoder gets as `childFd` (0, 1, 3, ...). The app keeps its
// own copy; start() duplicates it.
struct ChildFd {
  int childFd;
  int appFd;
};

namespace testing {
// The CPU time a decoder of `kind` may spend (limitsFor's and what start() sets); 0 s goes back to
// the usual limit.
void useCpuLimit(DecoderKind kind, std::chrono::seconds cpu);
}  // namespace testing

}  // namespace brimvale::mediadecoder
