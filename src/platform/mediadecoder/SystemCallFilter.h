#pragma once
// The system calls a decoder taken over by what it decodes may make, as a compiled seccomp program
// (one list, here and in SystemCallFilter.cpp). The per-process limits hold only for one process
// whose memory is all its own: so no new process, no memory the kernel does not count against it
// (shared anonymous mappings, memory files, SysV segments), no new namespace, no other process's
// memory, no network socket, no file opened for writing, and none of the kernel's less-travelled
// doors (bpf, perf events, io_uring, keyrings, userfaultfd, mounts). Watches (inotify, fanotify) and
// asynchronous I/O contexts are refused too: their counts are shared with the player's other
// programs. A mapping that grows down is refused (the data limit counts no stack), and so is
// mremap, which would grow the main thread's stack (quietly: the C library's realloc tries it). A
// call of another architecture's table (int 0x80, x32) ends the process. clone3 and openat2 fail with ENOSYS, so that the C library falls
// back to clone and openat, whose flags the filter can read.
//
// In the namespaces' way it is a list of refusals over a default of allowing (EPERM): bubblewrap
// loads it (--seccomp FD) and can hand the app no listener, and the namespaces already hide the
// player's other processes and files.
// Without namespaces (Landlock's way) the decoder runs as the player beside the player's other
// programs and files: it is a list of what the picture and clip decoders call (a name the system's
// libseccomp does not know is left out, and so refused), and any other call goes to the app's
// warden (SCMP_ACT_NOTIFY; DecoderWarden.h), which refuses it with one line naming it. A call that can name another process or a path is allowed for the decoder itself
// only (pid 0), or not at all: no process's limits, priority, scheduling, placement or I/O class
// but its own, no mode, owner, times or extended attributes of any file, no owner nor signal for
// its descriptors' I/O, and no prctl but the few options it uses (never its death signal, which
// ends it with the app), and one filter of its own, with TSYNC only: the decoder program's, which
// refuses it any exec and any filter after it (child/NoExec.h). No socket but a connected stream
// pair (a socket's address is in memory the filter cannot read), and no System V or POSIX queue or
// semaphore. A thread's clone goes to the warden too, which counts the decoder's threads against
// its task bound.
#include <initializer_list>
#include <string>

#include "mediadecoder/DecoderTypes.h"

namespace brimvale::mediadecoder {

// The filter for decoders sandboxed `way`, as the kernel takes it (struct sock_filter, one after
// another), made once per run; "" with the reason in `why` when libseccomp could not make it.
const std::string& systemCallFilter(SandboxWay way = SandboxWay::Namespaces, std::string* why = nullptr);

namespace detail {
// The namespaces' filter made afresh, refusing `alsoRefused` too: "" with the reason when one of the
// names is not one libseccomp knows, or when it could not make the filter.
std::string makeSystemCallFilter(std::initializer_list<const char*> alsoRefused, std::string* why);
// Landlock's allow-list made afresh, allowing `alsoAllowed` too (a name libseccomp does not know is
// left out): "" with the reason when it could not make the filter.
std::string makeAllowListFilter(std::initializer_list<const char*> alsoAllowed, std::string* why);
}  // namespace detail

}  // namespace brimvale::mediadecoder
