#!/usr/bin/env bash
# GET /workspaces/{id}/search (a common and a rare word) and GET
# /workspaces/{id}/files with a filter on the built runner, asked with curl
# as a person's client would, beside `git grep` and `git ls-files` run with
# the same arguments the runner gives git, on the same tree, in alternating
# rounds (the order swapped every round). With no REPO given, a scratch
# repository of 20,000 generated files (200 folders of 100 files, 40 lines
# each, one commit, packed) is made first. The runner's search stops git
# once it holds its limit (500 hits by default), so for the common word
# the comparison is with git printing every match; MAX=5000 asks for the
# search's largest answer.
#
#   bash bench/search_vs_git.sh                    # generated 20,000-file repository, 7 rounds
#   REPO=/path/to/ws/some-repo ROUNDS=9 COMMON=return RARE=zebra bash bench/search_vs_git.sh
set -euo pipefail
RUNNER=${RUNNER:-$(cd "$(dirname "$0")/.." && pwd)/build/dev/bin/qvl-runner}
# Neither side is pinned to CPUs unless CPUS says so.
CPUS=${CPUS:-all}
source "$(dirname "$0")/lib.sh"
ROUNDS=${ROUNDS:-7}
COMMON=${COMMON:-value}
RARE=${RARE:-quokkafish}
FILTER=${FILTER:-dir17/file4}
MAX=${MAX:-0}
runner_scratch search
if [ -z "${REPO:-}" ]; then
  REPO=$TMP/ws/generated
  mkdir -p "$REPO"
  python3 - "$REPO" "$RARE" <<'EOF'
import os, sys
root, rare = sys.argv[1], sys.argv[2]
for d in range(200):
    os.makedirs(f"{root}/src/dir{d}", exist_ok=True)
    for f in range(100):
        n = d * 100 + f
        with open(f"{root}/src/dir{d}/file{f}.c", "w") as out:
            for line in range(40):
                if line % 4 == 0:
                    out.write(f"int value_{line} = compute({n}, {line}); /* the value of step {line} */\n")
                else:
                    out.write(f"static int helper_{n}_{line}(int x) {{ return x * {line} + {n}; }}\n")
            if n % 6667 == 0:
                out.write(f"/* {rare} lives here */\n")
EOF
  first_commit "$REPO"
  git -C "$REPO" gc -q
fi
REPO=$(cd "$REPO" && pwd)
ID=$(basename "$REPO")
start_runner "$TMP/home" "$(dirname "$REPO")"
get() { get_ms "/workspaces/$ID/$1" "$TMP/body"; }  # path: prints the status and the milliseconds
# git with the arguments the runner gives it.
grep_git() { git -C "$REPO" grep -nI --untracked --null -i --fixed-strings -e "$1" -- . > "$TMP/git.out" || true; }
files_git() { git -C "$REPO" ls-files --cached --others --exclude-standard -z > "$TMP/git.out"; }
check_get "GET /search" "$TMP/body" get "search?q=$COMMON"   # warm the page cache and the runner
grep_git "$COMMON"
echo "== $REPO: $(git -C "$REPO" ls-files | wc -l) files; \"$COMMON\": $(tr -cd '\n' < "$TMP/git.out" | wc -c) lines" \
  "from git grep, the search answers $(grep -o '"line"' "$TMP/body" | wc -l) (max=$MAX)"
round() {
  get_beside common "$1" "search?q=$COMMON&max=$MAX" grep_git "$COMMON"
  get_beside rare "$1" "search?q=$RARE" grep_git "$RARE"
  get_beside files "$1" "files?q=$FILTER" files_git
}
OTHER=git
beside_rounds "$ROUNDS" round
print_medians common rare files
