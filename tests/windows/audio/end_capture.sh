#!/bin/sh
# end_capture.sh SPEC: ends every record stream of sample specification SPEC (as pactl lists it,
# e.g. "float32le 1ch 32000Hz") on the PulseAudio server, as a microphone that vanishes would.
# pactl has no command for it; the server's command-line protocol does, so it is loaded for the
# moment.
set -u
spec=$1
module=$(pactl load-module module-cli-protocol-unix 2>/dev/null)
pactl list source-outputs | awk -v spec="$spec" '
  /^Source Output #/ { stream = substr($3, 2) }
  /^\tSample Specification: / { sub(/^\tSample Specification: /, ""); if ($0 == spec) print stream }' |
  while read -r stream; do pacmd kill-source-output "$stream"; done
if [ -n "$module" ]; then pactl unload-module "$module"; fi
