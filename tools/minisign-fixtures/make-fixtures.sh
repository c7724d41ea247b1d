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
# Plug-in files as the cloud stand-in serves them, signed as the service signs them.
printf 'plug-in bytes one\n' >Plugin.vst3
printf 'plug-in bytes two\n' >Plugin.DLL
minisign -S -s a.key -m Plugin.vst3 -x Plugin.vst3.minisig -t "time:1700000000${tab}file:Plugin.vst3" >/dev/null
minisign -S -s a.key -m Plugin.DLL -x Plugin.DLL.minisig -t "file:Plugin.DLL" >/dev/null
minisign -S -s a.key -m Plugin.vst3 -x Plugin.vst3.other-name.minisig -t "file:Other.vst3" >/dev/null
minisign -S -l -s a.key -m Plugin.vst3 -x Plugin.vst3.legacy.minisig -t "file:Plugin.vst3" >/dev/null
minisign -S -s b.key -m Plugin.vst3 -x Plugin.vst3.other-key.minisig -t "file:Plugin.vst3" >/dev/null
touch stamp
