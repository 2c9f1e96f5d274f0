#!/bin/sh
# Records every scene of the tour with its system calls, once, for the tests
# that read recordings: DIR/NAME.record, and beside them what the recording
# run printed and drew (DIR/output, DIR/status, DIR/diagrams/NAME.svg,
# DIR/trace.json), so that a rendering can be held to it byte for byte.
# The paths it gives the tour are relative, so that a rendering made in
# another folder prints the same lines.
#   record_scenes.sh TOUR DIR
set -u
tour=$1
dir=$2
rm -rf "$dir" && mkdir -p "$dir" && cd "$dir" || exit 1
"$tour" --syscalls --record . --diagrams diagrams --trace-json trace.json >output
echo $? >status
cat output
# The readers of the recordings judge the run; here, only that it recorded.
[ -s parley.record ]
