#!/usr/bin/env bash
# run-with-stand-in.sh STAND_IN PROGRAM [ARGS...]: starts the stand-in program (the Linux build's),
# hands its address, key and test authority to PROGRAM through the environment (the authority's
# file as a wine path), runs PROGRAM and stops the stand-in.
set -uo pipefail
stand_in=$1
shift
if [ ! -x "$stand_in" ]; then
  echo "the cloud stand-in $stand_in is missing: build the default preset first"
  exit 1
fi
coproc STANDIN { exec "$stand_in"; }
out=${STANDIN[0]}
in=${STANDIN[1]}
read -r -t 30 url <&"$out" && read -r -t 5 ca <&"$out" && read -r -t 5 key <&"$out" &&
  read -r -t 5 untrusted <&"$out" || { echo "the cloud stand-in did not start"; exit 1; }
export QUORVEL_CLOUD_URL=$url QUORVEL_CLOUD_KEY=$key QUORVEL_CLOUD_UNTRUSTED_URL=$untrusted
export QUORVEL_CLOUD_CA="Z:${ca//\//\\}"
"$@"
rc=$?
exec {in}>&-
wait "$STANDIN_PID" 2>/dev/null
exit $rc
