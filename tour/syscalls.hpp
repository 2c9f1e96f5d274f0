// The system calls of a scene's programs, as the tour shows them with
// --syscalls: each program runs under strace -f, and once it has ended its
// trace is read, the calls that carry the model are put into the transcript
// in time order beside the tour's own events (who made each call, decoded
// for a reader, tight loops summed up), and the scene ends with what one unit
// of the program's work cost in system calls, counted from the trace.
#pragma once

#include <sys/types.h>

#include <string>

#include "process.hpp"
#include "transcript.hpp"

namespace tour {

// Why the tour cannot trace here, in one line, or "" when it can: strace is
// missing, or the system does not let it trace.
std::string tracing_unavailable(const std::string& strace, const std::string& dir);

// The process that traces `pid` (strace), or 0.
pid_t tracer_of(pid_t pid);

// One program's trace, from its start to its end and its children's.
class Trace {
public:
    // Changes `path` and `options` so that the program starts under strace,
    // which writes into a new file in `dir`.
    Trace(const std::string& strace, const std::string& dir, const std::string& name, std::string& path,
          suite::Options& options);
    // Once the program and everything it started have ended: waits for the
    // tracer's last lines and puts what they show into the transcript.
    void show(Transcript& t) const;

private:
    std::string name_;
    std::string file_;
};

}  // namespace tour
