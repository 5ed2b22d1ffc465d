#!/usr/bin/env bash
# The document search's walk (GET /workspaces/{id}/search?docs=1 on a
# folder outside any repository) on the built runner, asked with curl as a
# person's client would, beside `grep -rn --include='*.md'` on the same
# tree, in alternating rounds (the order swapped every round). The tree is
# made first: 5,000 Markdown files (100 folders of 50, 60 lines each) with
# a rare word in a few. grep matches letter case as written, so the runner
# is asked with case=1; a second pair asks both to ignore case (grep -i).
# The search stops at its hit limit, so only a rare word makes both read
# every file.
#
#   bash bench/docs_walk_vs_grep.sh             # 7 rounds
#   ROUNDS=9 RARE=zebrafinch bash bench/docs_walk_vs_grep.sh
set -euo pipefail
RUNNER=${RUNNER:-$(cd "$(dirname "$0")/.." && pwd)/build/dev/bin/qvl-runner}
ROUNDS=${ROUNDS:-7}
RARE=${RARE:-quokkafish}
TMP=$(mktemp -d /tmp/qvl-docwalk.XXXXXX)
RP=
trap '[ -n "$RP" ] && kill $RP 2>/dev/null && wait $RP 2>/dev/null; rm -rf "$TMP"' EXIT
DOCS=$TMP/ws/notes
mkdir -p "$DOCS"
python3 - "$DOCS" "$RARE" <<'EOF'
import os, sys
root, rare = sys.argv[1], sys.argv[2]
for d in range(100):
    os.makedirs(f"{root}/topic{d}", exist_ok=True)
    for f in range(50):
        n = d * 50 + f
        with open(f"{root}/topic{d}/page{f}.md", "w") as out:
            out.write(f"# Page {n}\n\n")
            for line in range(58):
                out.write(f"Line {line} of page {n}: the notes say how step {line} works and why it matters.\n")
            if n % 997 == 0:
                out.write(f"A {rare} was seen here.\n")
EOF
mkdir -p "$TMP/home"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
env -i PATH="$PATH" HOME="$TMP/home" TERMINAL_ADDR=127.0.0.1:$PORT TERMINAL_TOKEN=tok QVL_PTYD=0 \
  WORKSPACES_DIR="$TMP/ws" RUNNER_SELF_SWAP=off QVL_WIPGUARD=0 "$RUNNER" > "$TMP/runner.log" 2>&1 &
RP=$!
for _ in $(seq 100); do curl -sf "127.0.0.1:$PORT/healthz" > /dev/null && break; sleep 0.1; done
URL="http://127.0.0.1:$PORT/workspaces/notes"
get() {  # url: prints the status and the milliseconds
  curl -s -o "$TMP/body" -w '%{http_code} %{time_total}\n' -H "Authorization: Bearer tok" "$1" |
    awk '{ printf "%s %.1f\n", $1, $2 * 1000 }'
}
ms() { awk -v a="$1" -v b="$(date +%s%N)" 'BEGIN { printf "%.1f", (b - a) / 1000000 }'; }
grep_docs() { grep -rn $1 --include='*.md' -e "$RARE" "$DOCS" > "$TMP/grep.out" || true; }
read -r code _ < <(get "$URL/search?docs=1&case=1&q=$RARE")   # warm the page cache and the runner
[ "$code" = 200 ] || { echo "GET /search answered $code: $(head -c 300 "$TMP/body")"; exit 1; }
grep_docs ""
echo "== $DOCS: $(find "$DOCS" -name '*.md' | wc -l) Markdown files; \"$RARE\": grep $(wc -l < "$TMP/grep.out") lines," \
  "the search $(grep -o '"line"' "$TMP/body" | wc -l)"
declare -A R G
for i in $(seq "$ROUNDS"); do
  line="round $i:"
  for what in exact nocase; do
    case $what in
      exact) path="search?docs=1&case=1&q=$RARE"; flag="" ;;
      nocase) path="search?docs=1&q=$RARE"; flag="-i" ;;
    esac
    if [ $((i % 2)) -eq 0 ]; then
      T0=$(date +%s%N); grep_docs "$flag"; g=$(ms "$T0")
      read -r code r < <(get "$URL/$path")
    else
      read -r code r < <(get "$URL/$path")
      T0=$(date +%s%N); grep_docs "$flag"; g=$(ms "$T0")
    fi
    [ "$code" = 200 ] || { echo "GET /$path answered $code"; exit 1; }
    R[$what]+="$r "
    G[$what]+="$g "
    line+=" $what runner $r ms / grep $g ms;"
  done
  echo "$line"
done
median() { printf '%s\n' $1 | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
for what in exact nocase; do
  r=$(median "${R[$what]}")
  g=$(median "${G[$what]}")
  echo "== $what: GET through the runner $r ms, grep alone $g ms (ratio $(awk -v r="$r" -v g="$g" 'BEGIN { printf "%.2f", r / g }'))"
done
echo "== load $(cut -d' ' -f1-3 /proc/loadavg)"
