#!/usr/bin/env bash
# Fetches the Go grammar that the Go syntax reader is built with: the npm
# package tree-sitter-go at a pinned version ships its generated parser as C
# source. The tarball is kept in build/npm-cache, its integrity hash is
# checked against the pinned one before anything is unpacked, and only its
# src folder is unpacked, into build/third_party. Safe to run again: a tree
# already in place is kept.
set -euo pipefail
cd "$(dirname "$0")/.."

version=0.20.0
integrity='sha512-5OBBND9ykffXZnaKrVpk8RnSaZJ26Si8yCfJKPSkEypWrywqCmZOZ74NveqMY0ogmHK2X8mFFuIL5jUnxOKyYw=='
cache=build/npm-cache
dest=build/third_party/tree-sitter-go-$version
tarball=$cache/tree-sitter-go-$version.tgz

if [ -f "$dest/src/parser.c" ]; then
  exit 0
fi
command -v npm >/dev/null 2>&1 || { echo "fetch_go_grammar: npm is missing (bash scripts/setup.sh)" >&2; exit 1; }
mkdir -p "$cache"
if [ ! -f "$tarball" ]; then
  (cd "$cache" && npm pack --silent "tree-sitter-go@$version" >/dev/null)
fi
got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$got" != "$integrity" ]; then
  echo "fetch_go_grammar: $tarball does not match the pinned integrity hash" >&2
  echo "  want $integrity" >&2
  echo "  got  $got" >&2
  rm -f "$tarball"
  exit 1
fi
tmp=$(mktemp -d build/third_party.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
tar -xzf "$tarball" -C "$tmp" package/src
mkdir -p "$dest"
rm -rf "$dest/src"
mv "$tmp/package/src" "$dest/src"
echo "fetch_go_grammar: the Go grammar of tree-sitter-go $version in $dest/src"
