#!/usr/bin/env bash
# Warm `qvl context find` and `qvl context refs` as a person runs them (a new
# process each time, in the tree, with --no-wait), beside `rg -c -i -F` for
# the same words, in alternating rounds; with a second qvl (an older build)
# its figures stand beside the first one's in the same rounds.
#
# Every figure is the wall time of one whole process, not in-process.
#
# A second qvl works on its own copy of the tree (removed at the end):
# builds that save the search index in different versions would otherwise
# each find the other's unreadable and build it again on every question.
#
# The tree is warmed first: each word is asked once and the symbol asked
# about by refs once, each waiting for the index to be written, with every
# qvl given. Use words no symbol is named by to time find's search fallback,
# and a symbol id (sym:path#name) that the language server answers for.
#
# Usage: bash bench/context_find_refs_vs_rg.sh QVL [OLD_QVL] TREE SYMBOL WORD...
#   e.g. (1,500 Boost headers)
#   mkdir -p /tmp/boost1500 && (cd /usr/include && find boost -name '*.hpp' | LC_ALL=C sort | head -1500 |
#     xargs cp --parents -t /tmp/boost1500) && git -C /tmp/boost1500 init -q
#   bash bench/context_find_refs_vs_rg.sh build/dev/bin/qvl /tmp/qvl-old /tmp/boost1500 \
#     'sym:boost/align/aligned_allocator.hpp#boost.alignment.aligned_allocator' backoff lightweight
set -euo pipefail
source "$(dirname "$0")/lib.sh"
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
qvls=("$(abs "$1")")
shift
if [[ -x "$1" && ! -d "$1" ]]; then
  qvls+=("$(abs "$1")")
  shift
fi
tree=$(cd "$1" && pwd)
symbol=$2
shift 2
rounds=${ROUNDS:-5}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
trees=("$tree")
if ((${#qvls[@]} > 1)); then
  copy="$home/tree"
  mkdir -p "$copy"
  (cd "$tree" && tar cf - --exclude=./.quorvel .) | (cd "$copy" && tar xf -)
  trees+=("$copy")
fi
# ask I CMD...: CMD in the tree of qvl#I+1.
ask() {
  local i=$1
  shift
  (cd "${trees[$i]}" && HOME="$home" "$@")
}
echo "tree: $tree: $(find "$tree" -type f -not -path '*/.quorvel/*' -not -path '*/.git/*' | wc -l) files"
for i in "${!qvls[@]}"; do
  q=${qvls[$i]}
  for w in "$@"; do ask "$i" "$q" context find "$w" --wait > /dev/null 2>&1 || true; done
  ask "$i" "$q" context refs "$symbol" --wait > /dev/null 2>&1 || true
done
for round in $(seq 1 "$rounds"); do
  for w in "$@"; do
    line="round $round  find $w: rg $(wall_ms rg -c -i -F "$w" "$tree") ms"
    for i in "${!qvls[@]}"; do line+=", qvl#$((i + 1)) $(wall_ms ask "$i" "${qvls[$i]}" context find "$w" --no-wait) ms"; done
    echo "$line"
  done
  line="round $round  refs:"
  for i in "${!qvls[@]}"; do line+=" qvl#$((i + 1)) $(wall_ms ask "$i" "${qvls[$i]}" context refs "$symbol" --no-wait) ms"; done
  echo "$line"
done
for i in "${!qvls[@]}"; do echo "qvl#$((i + 1)): ${qvls[$i]}"; done
