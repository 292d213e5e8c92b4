#!/usr/bin/env bash
# Makes Debian source packages reachable for `apt-get source`: writes a deb-src twin of
# every binary entry in the machine's Debian APT sources (same URIs, suites, components,
# keys) and refreshes the index. Does nothing when source entries already exist.
set -euo pipefail
out=/etc/apt/sources.list.d/tavrix-deb-src.sources
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

has_src() {
  grep -qsE '^Types:.*\bdeb-src\b' /etc/apt/sources.list.d/*.sources ||
    grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list
}

if ! has_src; then
  tmp=$(mktemp)
  trap 'rm -f "$tmp"' EXIT
  # deb822 stanzas: keep each stanza whose Types holds "deb", rewritten to "deb-src".
  for f in /etc/apt/sources.list.d/debian.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush() {
        if (n > 0 && isdeb) { for (i = 1; i <= n; i++) print lines[i]; print "" }
        n = 0; isdeb = 0
      }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      /^Types:/ { if ($0 ~ /[[:space:]]deb([[:space:]]|$)/) isdeb = 1; lines[++n] = "Types: deb-src"; next }
      { lines[++n] = $0 }
      END { flush() }
    ' "$f" >>"$tmp"
  done
  # One-line format, if the machine uses it.
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >"$tmp.list"
    if [ -s "$tmp.list" ]; then
      $SUDO install -m 0644 "$tmp.list" /etc/apt/sources.list.d/tavrix-deb-src.list
    fi
    rm -f "$tmp.list"
  fi
  if [ -s "$tmp" ]; then
    $SUDO install -m 0644 "$tmp" "$out"
  fi
  has_src || { echo "enable-deb-src: no Debian APT source entry found" >&2; exit 1; }
  $SUDO apt-get update -qq
fi
# An index without source lists (first run, or lists cleaned) needs a refresh.
if ! ls /var/lib/apt/lists/*_source_Sources* >/dev/null 2>&1; then
  $SUDO apt-get update -qq
fi
