#!/usr/bin/env bash
# The recall index beside ripgrep over one tree: builds a copy of part of
# the system's Boost headers (or uses QVL_RECALL_TREE), runs the recall
# benchmark, then times rg for the same word over the same tree.
set -euo pipefail
tree=${QVL_RECALL_TREE:-/tmp/qvl-recall-tree}
query=${QVL_RECALL_QUERY:-allocator}
if [ -z "${QVL_RECALL_TREE:-}" ]; then
  rm -rf "$tree" && mkdir -p "$tree"
  # Text and source files within the index's limits: about 3,000 headers.
  (cd /usr/include/boost && find asio beast container intrusive json -name '*.hpp' | head -3000 |
    while read -r f; do mkdir -p "$tree/$(dirname "$f")" && cp "$f" "$tree/$f"; done)
fi
echo "files: $(find "$tree" -type f | wc -l), bytes: $(du -sb "$tree" | cut -f1)"
QVL_RECALL_TREE=$tree QVL_RECALL_QUERY=$query ./build/dev/bench/bench_recall_index
echo "rg over the same tree (5 runs):"
for i in 1 2 3 4 5; do /usr/bin/time -f "%e s" rg -c -- "$query" "$tree" >/dev/null; done
