#!/bin/sh
# Signs the test files with the real minisign tool: two fresh key pairs (a, b) without passwords,
# and a payload signed with each form. Run by the build into a folder of its own; the secret keys
# stay there so that tests can sign more with them.
set -eu
out=$1
rm -rf "$out"
mkdir -p "$out"
chmod 700 "$out"
cd "$out"
minisign -G -W -p a.pub -s a.key >/dev/null
minisign -G -W -p b.pub -s b.key >/dev/null
printf 'a file to sign\n' >payload
tab=$(printf '\t')
minisign -S -s a.key -m payload -x payload.minisig -t "file:payload${tab}version:1.2.3" >/dev/null
minisign -S -l -s a.key -m payload -x payload.legacy.minisig -t "file:payload" >/dev/null
minisign -S -s b.key -m payload -x payload.other-key.minisig -t "file:payload" >/dev/null
touch stamp
