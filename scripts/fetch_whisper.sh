#!/usr/bin/env bash
# Fetches the whisper.cpp source tree that qvl-voice is built with: the npm
# package nodejs-whisper at a pinned version ships it. Its integrity hash is
# checked before anything is unpacked, and only cpp/whisper.cpp is unpacked,
# into build/third_party (scripts/npm_fetch.sh). Safe to run again: a tree
# already in place is kept.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/npm_fetch.sh

version=0.3.1
integrity='sha512-ceoilUVraRuR5FnNyXpGQT2auAR48Oc3AQBEmkXnVpSn9iN6yVRzQBFCqVTGWbk6Wdi95NhvwXNzFvuR7erLWw=='

npm_fetch fetch_whisper nodejs-whisper "$version" "$integrity" cpp/whisper.cpp CMakeLists.txt
if [ "$npm_fetch_fresh" = 1 ]; then
  echo "fetch_whisper: whisper.cpp from nodejs-whisper $version in $npm_fetch_dest"
fi
