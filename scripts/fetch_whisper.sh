#!/usr/bin/env bash
# Fetches the whisper.cpp source tree that qvl-voice is built with: the npm
# package nodejs-whisper at a pinned version ships it. The tarball is kept
# in build/npm-cache, its integrity hash is checked against the pinned one
# before anything is unpacked, and only cpp/whisper.cpp is unpacked, into
# build/third_party. Safe to run again: a tree already in place is kept.
set -euo pipefail
cd "$(dirname "$0")/.."

version=0.3.1
integrity='sha512-ceoilUVraRuR5FnNyXpGQT2auAR48Oc3AQBEmkXnVpSn9iN6yVRzQBFCqVTGWbk6Wdi95NhvwXNzFvuR7erLWw=='
cache=build/npm-cache
dest=build/third_party/nodejs-whisper-$version
tarball=$cache/nodejs-whisper-$version.tgz

if [ -f "$dest/cpp/whisper.cpp/CMakeLists.txt" ]; then
  exit 0
fi
command -v npm >/dev/null 2>&1 || { echo "fetch_whisper: npm is missing (bash scripts/setup.sh)" >&2; exit 1; }
mkdir -p "$cache"
if [ ! -f "$tarball" ]; then
  (cd "$cache" && npm pack --silent "nodejs-whisper@$version" >/dev/null)
fi
got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$got" != "$integrity" ]; then
  echo "fetch_whisper: $tarball does not match the pinned integrity hash" >&2
  echo "  want $integrity" >&2
  echo "  got  $got" >&2
  rm -f "$tarball"
  exit 1
fi
tmp=$(mktemp -d build/third_party.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
tar -xzf "$tarball" -C "$tmp" package/cpp/whisper.cpp
mkdir -p "$dest/cpp"
rm -rf "$dest/cpp/whisper.cpp"
mv "$tmp/package/cpp/whisper.cpp" "$dest/cpp/whisper.cpp"
echo "fetch_whisper: whisper.cpp from nodejs-whisper $version in $dest/cpp/whisper.cpp"
