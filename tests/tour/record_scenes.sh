#!/bin/sh
# Records every scene of the tour with its system calls, once, for the tests
# that read recordings: DIR/NAME.record, and beside them what the recording
# run printed and drew (DIR/output, DIR/status, DIR/diagrams/NAME.svg,
# DIR/trace.json), so that a rendering can be held to it byte for byte.
# Every scene is also recorded without --syscalls (DIR/plain: NAME.record,
# output, status), and drawn without them (DIR/drawn: NAME.svg, output,
# status): the programs are traced for the pictures, which a cost line
# tells, so the two are runs of their own. The three go side by side where
# each tour can have a network namespace of its own, else one after the
# other. The paths it gives the tour are relative, so that a rendering made
# in another folder prints the same lines.
#   record_scenes.sh TOUR DIR
set -u
tour=$1
dir=$2
rm -rf "$dir" && mkdir -p "$dir/plain" "$dir/drawn" && cd "$dir" || exit 1
run() {  # run FOLDER ARGUMENT...: the tour in FOLDER, its output and status kept there
  folder=$1
  shift
  (cd "$folder" && "$tour" "$@" >output; echo $? >status)
}
if unshare --net true 2>/dev/null || unshare --user --map-root-user --net true 2>/dev/null; then
  run plain --record . &
  plain=$!
  run drawn --diagrams . &
  drawn=$!
  run . --syscalls --record . --diagrams diagrams --trace-json trace.json
  wait "$plain" "$drawn"
else
  run plain --record .
  run drawn --diagrams .
  run . --syscalls --record . --diagrams diagrams --trace-json trace.json
fi
cat output
# The readers of the recordings judge the runs; here, only that they recorded.
[ -s parley.record ] && [ -s plain/parley.record ] && [ -s drawn/parley.svg ]
