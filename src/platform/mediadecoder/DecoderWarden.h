#pragma once
// The warden of decoders that run without namespaces (Landlock's way): one thread of the app's for
// all of them, which answers each call their system-call filter sends it (SCMP_ACT_NOTIFY) on the
// listener the decoder's child hands the app before it runs the decoder.
//   - a thread's clone (CLONE_THREAD, no new namespace) goes on while the decoder's threads, with
//     the clones let through that may not yet show in its count, are fewer than its kind's task
//     bound (limitsFor(kind).tasks), else fails with EAGAIN: a bound of its own tasks where no
//     cgroup is delegated and RLIMIT_NPROC would count every task of the player's. Nothing is
//     waited for on one decoder's behalf, so that one decoder's calls delay another's by an answer
//     at most;
//   - any other call fails with EPERM, and the console says once per call per run which call a
//     decoder made that its sandbox does not allow (every number without a name as one);
//   - a decoder refused more kinds of call, or more often, than a behaving one ever is, is ended
//     (SIGKILL) with one line. What the warden keeps has a fixed size per decoder and per run.
// A listener whose decoders have all ended hangs up, and is closed.
#include <string>

namespace brimvale::mediadecoder::detail {

// Starts the warden, once per run: false, with why, when it could not (the app's tasks used up);
// then no decoder may start in Landlock's way.
bool decoderWardenRuns(std::string* why);

// Hands the warden a decoder's listener (which it closes once the decoder has gone) and its bound
// of tasks. The warden must run.
void wardDecoder(int listener, int tasks);

}  // namespace brimvale::mediadecoder::detail
