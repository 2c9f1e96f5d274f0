// A recording of a scene: one small text file per program's visit, holding
// everything its views are drawn from (tour --record DIR), so that they can
// be drawn again later with no program run (tour --render DIR), each equal
// byte for byte to the one the recording run printed.
//
// The file is read line by line; each line is one thing the run saw or
// decided, a word first, then its values. A text value is in double quotes,
// with \\, \", \n, \r, \t and \xHH for the other control bytes; every other
// byte, UTF-8 included, is as it is; \{N} after a byte is N more of it (a run
// of eight or more: "hello\n\x00\{1017}" is a 1024-byte frame). A time is seconds with nine decimals,
// signed, since the scene's clock began ("+0.001250000"); `zero` is that
// clock's start itself, in nanoseconds of the machine's steady clock, so
// that visits recorded by one run keep their places against each other.
//
//   tour-recording 2                    what the file is, and its format's version
//   scene NAME                          the program whose visit it is
//   model "TEXT"                        the model it shows (the transcript's header)
//   run where "TEXT"                    where the servers ran, as the run's first line says
//   run calls|traced                    how the run went: with --syscalls; its programs traced
//   run compact                         the recording keeps only what the transcript and
//                                       the diagram draw (--compact): of the calls, only
//                                       those that took a signal sent in the scene
//   run seconds N                       how long the whole run took, in nanoseconds
//   run note "TEXT"                     a line the run printed before the scenes
//   zero NS                             the moment from which the times count
//   event KIND AT UNTIL STAMP [KEY=VALUE...]
//                                       an event (events/event.hpp), in the order they
//                                       came: its kind (started, ended, printed, repeated,
//                                       lane_begun, lane_ended, connected, accepted, sent,
//                                       received, quiet, closed, call, mark, woke, signalled,
//                                       narration, aside, check, steered, seen,
//                                       unreachable), its times and where the
//                                       transcript shows it, then its lane's fields and
//                                       its own that are not as a new event has them, by
//                                       their names there (client= pid= tid= who= relay=,
//                                       bytes= text= ...); a field a list holds comes once
//                                       for each (arg="..."; piece=AT UNTIL "BYTES" for each
//                                       piece of a receive; end=FD "WHAT" for each
//                                       descriptor of a call); a call's times since the
//                                       epoch (start= seconds=) as strace gave them
//   checks N failed M                   the expectations held and failed (the verdict)
//   skipped "REASON"                    why the visit, or its rest, did not take place
//   resolved                            the events' connections are named as both
//                                       ends know them, and their transfers and
//                                       signals follow
//   transfer FROM PIECE TO PIECE "BYTES"
//                                       bytes the send FROM sent and the piece PIECE of the
//                                       receive TO took, by their places among the events,
//                                       from 0 (a send's piece is 0)
//   signal SIGNAL CALL                  the signal the tour sent (the event SIGNAL) was
//                                       taken by the call CALL, by their places
//   end                                 the recording is whole
//
// A recording of an older tour's format is refused: it is made again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "events/transcript.hpp"

namespace tour {

// What the run that recorded a visit decided once for all its scenes.
struct RunRecord {
    std::string where;         // where the servers ran: "servers run on this machine's loopback"
    bool calls = false;        // --syscalls: the transcript holds the calls, the diagrams draw them
    bool traced = false;       // the programs ran under strace: there are traces to draw
    long long nanoseconds = 0;  // the whole run
    std::vector<std::string> notes;  // lines printed before the scenes
    // A compact recording (tour --record DIR --compact), small enough to keep
    // with the sources: the transcript's events and those the diagram
    // draws, but of the raw calls behind the transcript's marks only those
    // that took a signal, so that it gives no trace file; and no path of the
    // machine it was made on.
    bool compact = false;
    // Not recorded: the machine's folders (the programs', the sources'),
    // which a compact recording leaves out of every path ("porter", not
    // "/home/me/suite/build/default/bin/porter").
    std::vector<std::string> machine_dirs;
};

// The recording of a visit.
std::string recording(const Transcript& t, const RunRecord& run);

// A visit read back from its recording, or null with `error` saying what is
// wrong and on which line.
struct Recorded {
    std::unique_ptr<Transcript> transcript;
    RunRecord run;
};
Recorded read_recording(const std::string& text, std::string& error);

// Where the recording of the program `name` is in `dir`.
std::string recording_file(const std::string& dir, const std::string& name);

// The views asked of recordings beyond their transcripts.
struct Views {
    bool calls = false;     // --syscalls
    bool diagrams = false;  // --diagrams
    bool trace = false;     // --trace-json: every call, which a compact recording has not kept
};

// The recordings of the programs `names` in `dir`, in that order, each of
// which can give the views asked; with `present_only`, of those of them that
// have one. None, with `error` one line saying why, when one is missing
// (or all are), cannot be read, or cannot give a view.
std::vector<Recorded> read_recordings(const std::string& dir, const std::vector<std::string>& names, Views views,
                                      bool present_only, std::string& error);

}  // namespace tour
