#!/bin/sh
# Signs the test files with the real minisign tool: two fresh key pairs (a, b) without passwords,
# and a payload signed with each form. Run by the build into a folder of its own; the secret keys
# stay there so that tests can sign more with them.
#
# Also small stand-ins of release installers (a Windows Installer package and a Windows program,
# each only its format's header and padding) and a text file, signed with "version:" trusted
# comments as the updater expects.
#
# make-fixtures.sh sign KEY FILE VERSION: signs one more file (FILE.minisig) with the secret key
# KEY for VERSION (the Windows build's test installer).
set -eu
tab=$(printf '\t')
if [ "$1" = sign ]; then
  minisign -S -s "$2" -m "$3" -x "$3.minisig" -t "file:$(basename "$3")${tab}version:$4" >/dev/null
  exit 0
fi
out=$1
rm -rf "$out"
mkdir -p "$out"
chmod 700 "$out"
cd "$out"
minisign -G -W -p a.pub -s a.key >/dev/null
minisign -G -W -p b.pub -s b.key >/dev/null
printf 'a file to sign\n' >payload
minisign -S -s a.key -m payload -x payload.minisig -t "file:payload${tab}version:1.2.3" >/dev/null
minisign -S -l -s a.key -m payload -x payload.legacy.minisig -t "file:payload" >/dev/null
minisign -S -s b.key -m payload -x payload.other-key.minisig -t "file:payload" >/dev/null

# A compound file's signature and a 512-byte header; an "MZ" header pointing at "PE\0\0" for x64.
{ printf '\320\317\021\340\241\261\032\341'; head -c 4088 /dev/zero; } >setup.msi
{ printf 'MZ'; head -c 58 /dev/zero; printf '\100\000\000\000'; printf 'PE\000\000\144\206';
  head -c 4026 /dev/zero; } >setup.exe
printf 'not an installer\n' >notes.txt
for f in setup.msi setup.exe notes.txt; do
  minisign -S -s a.key -m $f -x $f.minisig -t "file:$f${tab}version:1.0.5" >/dev/null
done
minisign -S -s a.key -m setup.exe -x setup.exe.v109.minisig -t "file:setup.exe${tab}version:1.0.9" \
  >/dev/null
minisign -S -s a.key -m setup.exe -x setup.exe.noversion.minisig -t "file:setup.exe" >/dev/null
minisign -S -s b.key -m setup.exe -x setup.exe.other-key.minisig -t "file:setup.exe${tab}version:1.0.5" \
  >/dev/null
# Plug-in files as the cloud stand-in serves them, signed as the service signs them.
printf 'plug-in bytes one\n' >Plugin.vst3
printf 'plug-in bytes two\n' >Plugin.DLL
minisign -S -s a.key -m Plugin.vst3 -x Plugin.vst3.minisig -t "time:1700000000${tab}file:Plugin.vst3" >/dev/null
minisign -S -s a.key -m Plugin.DLL -x Plugin.DLL.minisig -t "file:Plugin.DLL" >/dev/null
minisign -S -s a.key -m Plugin.vst3 -x Plugin.vst3.other-name.minisig -t "file:Other.vst3" >/dev/null
minisign -S -l -s a.key -m Plugin.vst3 -x Plugin.vst3.legacy.minisig -t "file:Plugin.vst3" >/dev/null
minisign -S -s b.key -m Plugin.vst3 -x Plugin.vst3.other-key.minisig -t "file:Plugin.vst3" >/dev/null
touch stamp
