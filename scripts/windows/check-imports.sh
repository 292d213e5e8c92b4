#!/usr/bin/env bash
# Fails when a Windows executable imports a DLL outside scripts/windows/allowed-imports.txt.
#
#   scripts/windows/check-imports.sh file.exe...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
allowed=$(sed 's/#.*//; s/[[:space:]]//g; /^$/d' "$here/allowed-imports.txt" | tr 'A-Z' 'a-z')
status=0
for exe in "$@"; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr 'A-Z' 'a-z' | sort -u)
  [ -n "$dlls" ] || { echo "check-imports: $exe: no import table found" >&2; status=1; continue; }
  for dll in $dlls; do
    if ! grep -qxF "$dll" <<<"$allowed"; then
      echo "check-imports: $exe imports $dll, which is not a system DLL we allow" >&2
      status=1
    fi
  done
done
exit $status
