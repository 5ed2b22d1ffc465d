# What the fetch scripts share, sourced by them: one source tree taken from
# an npm package at a pinned version. The tarball is kept in build/npm-cache,
# its integrity hash is checked against the pinned one before anything is
# unpacked, and only the one folder asked for is unpacked, into
# build/third_party/<package>-<version>. A tree already in place is kept.
# Run from the checkout's top.

# npm_fetch TOOL PACKAGE VERSION INTEGRITY FOLDER MARKER
#   TOOL names the calling script in its messages; FOLDER is the folder
#   inside the package to unpack; MARKER is a file below FOLDER whose
#   presence means the tree is already in place. Sets npm_fetch_dest to
#   the unpacked folder.
npm_fetch() {
  local tool=$1 package=$2 version=$3 integrity=$4 folder=$5 marker=$6
  local cache=build/npm-cache
  local dest=build/third_party/$package-$version
  local tarball=$cache/$package-$version.tgz
  npm_fetch_dest=$dest/$folder
  npm_fetch_fresh=0

  if [ -f "$dest/$folder/$marker" ]; then
    return 0
  fi
  command -v npm >/dev/null 2>&1 || { echo "$tool: npm is missing (bash scripts/setup.sh)" >&2; exit 1; }
  mkdir -p "$cache"
  if [ ! -f "$tarball" ]; then
    (cd "$cache" && npm pack --silent "$package@$version" >/dev/null)
  fi
  local got
  got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$got" != "$integrity" ]; then
    echo "$tool: $tarball does not match the pinned integrity hash" >&2
    echo "  want $integrity" >&2
    echo "  got  $got" >&2
    rm -f "$tarball"
    exit 1
  fi
  npm_fetch_tmp=$(mktemp -d build/third_party.XXXXXX)
  trap 'rm -rf "$npm_fetch_tmp"' EXIT
  tar -xzf "$tarball" -C "$npm_fetch_tmp" "package/$folder"
  mkdir -p "$(dirname "$dest/$folder")"
  rm -rf "${dest:?}/$folder"
  mv "$npm_fetch_tmp/package/$folder" "$dest/$folder"
  npm_fetch_fresh=1
}
