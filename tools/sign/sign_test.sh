#!/bin/bash
# tavrix-sign writes the documented release.sig: the same signature `openssl pkeyutl` makes
# over the documented message (Ed25519 signatures are deterministic), and one openssl verifies
# with the public key --public prints.
#   sign_test.sh <tavrix-sign> <private key .pem>
set -euo pipefail
sign=$1
key=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" "$tmp/release.sig"; }

head -c 5000 /dev/urandom >"$tmp/tavrix-0.9.0.zip"
[ "$("$sign" --key "$key" --version 0.9.0 "$tmp/tavrix-0.9.0.zip")" = "$tmp/release.sig" ] ||
  fail "the signature was not written beside the archive"
sha=$(sha256sum "$tmp/tavrix-0.9.0.zip" | cut -d' ' -f1)
[ "$(field format)" = "tavrix-release-signature-1" ] || fail "format: $(cat "$tmp/release.sig")"
[ "$(field version)" = "0.9.0" ] || fail "version: $(cat "$tmp/release.sig")"
[ "$(field sha256)" = "$sha" ] || fail "sha256: $(cat "$tmp/release.sig")"

printf 'tavrix-release-v1\nversion:%s\nsha256:%s\n' 0.9.0 "$sha" >"$tmp/message"
want=$(openssl pkeyutl -sign -rawin -inkey "$key" -in "$tmp/message" | base64 -w0)
[ "$(field signature)" = "$want" ] || fail "signature $(field signature), openssl made $want"

openssl pkey -in "$key" -pubout -out "$tmp/pub.pem"
field signature | base64 -d >"$tmp/sig.bin"
openssl pkeyutl -verify -pubin -inkey "$tmp/pub.pem" -rawin -in "$tmp/message" \
  -sigfile "$tmp/sig.bin" >/dev/null || fail "openssl does not verify the signature"

pub=$("$sign" --key "$key" --public | head -n 1)
[ "$pub" = "$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | base64 -w0)" ] ||
  fail "--public printed $pub"
"$sign" --key "$key" --public | grep -qE '^key id [0-9a-f]{16}$' || fail "no key id"

set +e
"$sign" --key "$key" "$tmp/tavrix-0.9.0.zip" 2>/dev/null
[ $? -eq 2 ] || fail "a missing --version is not a usage error"
"$sign" --key "$tmp/no-such.pem" --version 0.9.0 "$tmp/tavrix-0.9.0.zip" 2>/dev/null
[ $? -eq 1 ] || fail "a missing key file is not a failure"
echo "ok"
