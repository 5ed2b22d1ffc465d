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
# Neither side is pinned to CPUs unless CPUS says so.
CPUS=${CPUS:-all}
source "$(dirname "$0")/lib.sh"
ROUNDS=${ROUNDS:-7}
RARE=${RARE:-quokkafish}
runner_scratch docwalk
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
start_runner "$TMP/home" "$TMP/ws"
get() { get_ms "/workspaces/notes/$1" "$TMP/body"; }  # path: prints the status and the milliseconds
grep_docs() { grep -rn $1 --include='*.md' -e "$RARE" "$DOCS" > "$TMP/grep.out" || true; }
check_get "GET /search" "$TMP/body" get "search?docs=1&case=1&q=$RARE"   # warm the page cache and the runner
grep_docs ""
echo "== $DOCS: $(find "$DOCS" -name '*.md' | wc -l) Markdown files; \"$RARE\": grep $(wc -l < "$TMP/grep.out") lines," \
  "the search $(grep -o '"line"' "$TMP/body" | wc -l)"
round() {
  get_beside exact "$1" "search?docs=1&case=1&q=$RARE" grep_docs ""
  get_beside nocase "$1" "search?docs=1&q=$RARE" grep_docs -i
}
OTHER=grep
beside_rounds "$ROUNDS" round
print_medians exact nocase
