#!/usr/bin/env bash
# Times `qvl scan` at package and file depth beside `ctags -R` on the same
# trees, alternating the runs: this project's source and Debian's Go 1.19
# standard library (golang-go). Usage: scripts/bench-scan.sh [qvl] [runs]
set -euo pipefail
qvl=${1:-build/dev/bin/qvl}
runs=${2:-3}
trees=("$PWD" /usr/share/go-1.19/src)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
secs() { local s=$EPOCHREALTIME; "$@" >/dev/null 2>&1 || true; echo "$EPOCHREALTIME - $s" | bc; }
for tree in "${trees[@]}"; do
  [ -d "$tree" ] || { echo "skip $tree (missing)"; continue; }
  declare -A best=()
  for ((i = 0; i < runs; i++)); do
    for what in ctags pkg file; do
      case $what in
        ctags) t=$(secs ctags -R -f "$out/tags" "$tree") ;;
        *) t=$(secs "$qvl" scan --depth "$what" --budget 100000 --timeout 10m "$tree") ;;
      esac
      if [ -z "${best[$what]:-}" ] || (( $(echo "$t < ${best[$what]}" | bc) )); then best[$what]=$t; fi
    done
  done
  printf '%s: ctags -R %.2fs · scan --depth pkg %.2fs · scan --depth file %.2fs (best of %d)\n' \
    "$tree" "${best[ctags]}" "${best[pkg]}" "${best[file]}" "$runs"
  unset best
done
