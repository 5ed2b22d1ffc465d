#!/usr/bin/env bash
# Fetches the Go grammar that the Go syntax reader is built with: the npm
# package tree-sitter-go at a pinned version ships its generated parser as C
# source. Its integrity hash is checked before anything is unpacked, and only
# its src folder is unpacked, into build/third_party (scripts/npm_fetch.sh).
# Safe to run again: a tree already in place is kept.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/npm_fetch.sh

version=0.20.0
integrity='sha512-5OBBND9ykffXZnaKrVpk8RnSaZJ26Si8yCfJKPSkEypWrywqCmZOZ74NveqMY0ogmHK2X8mFFuIL5jUnxOKyYw=='

npm_fetch fetch_go_grammar tree-sitter-go "$version" "$integrity" src parser.c
if [ "$npm_fetch_fresh" = 1 ]; then
  echo "fetch_go_grammar: the Go grammar of tree-sitter-go $version in $npm_fetch_dest"
fi
