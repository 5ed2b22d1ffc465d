#!/usr/bin/env bash
# `qvl plan` of large flows beside `qvl validate` of the same files: a chain
# (each block takes what the one before it offers, by name and type) and a
# fan-out (one seed feeds every other block), at 5,000, 10,000 and 20,000
# blocks. Every measure is a new process, pinned to one core; each round
# runs validate and plan of every file in alternating order. The answers
# are checked in every round: validate says the laws hold, plan prints one
# line per block and exits 0. Every round's figures are printed, then the
# slowest of each.
#
#   bash bench/plan_large_flows.sh            # 5 rounds
#   ROUNDS=9 CORE=3 bash bench/plan_large_flows.sh
#
# The program is the developers' build (QVL=... for another).
set -Eeuo pipefail
trap 'echo "bench: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-5}
core=${CORE:-2}
qvl=${QVL:-build/dev/bin/qvl}
[ -x "$qvl" ] || { echo "bench: $qvl is missing; build first: cmake --build build/dev --target qvl" >&2; exit 1; }
command -v taskset >/dev/null || { echo "bench: taskset is missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"

# chain N: block i takes v{i-1} of type T{i-1} and offers v{i} of type T{i%7}:
# seven producers share each type, so every input has an exact match among
# thousands of typed candidates.
# fanout N: block 0 offers seed; every other block takes seed and offers
# its own text.
gen() {  # shape n file
  awk -v shape="$1" -v n="$2" 'BEGIN {
    printf "{\"name\":\"%s-%d\",\"blocks\":[\n", shape, n
    for (i = 0; i < n; i++) {
      if (i > 0) printf ",\n"
      if (shape == "chain") {
        out = sprintf("{\"name\":\"v%d\",\"type\":\"T%d\"}", i, i % 7)
        inp = ""
        if (i > 0) inp = sprintf(",\"in\":[{\"name\":\"v%d\",\"type\":\"T%d\",\"required\":true}]", i - 1, (i - 1) % 7)
      } else {
        out = i == 0 ? "{\"name\":\"seed\",\"type\":\"Seed\"}" : sprintf("{\"name\":\"text%d\",\"type\":\"string\"}", i)
        inp = i == 0 ? "" : ",\"in\":[{\"name\":\"seed\",\"type\":\"Seed\",\"required\":true}]"
      }
      printf "{\"name\":\"b%d\",\"kind\":\"deterministic\",\"blade\":\"pure\"%s,\"out\":[%s]}", i, inp, out
    }
    printf "\n]}\n"
  }' >"$3"
}

sizes=(5000 10000 20000)
shapes=(chain fanout)
for shape in "${shapes[@]}"; do
  for n in "${sizes[@]}"; do gen "$shape" "$n" "$work/$shape-$n.flow.json"; done
done

ms() {  # command...: runs it pinned, prints its wall milliseconds; output to $work/out
  local t0 t1
  t0=$(date +%s%N)
  taskset -c "$core" "$@" >"$work/out" 2>"$work/err"
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}

check() {  # word shape n
  case "$1" in
    validate) grep -qx "ok: $2-$3 — $3 blocks, laws hold" "$work/out" ;;
    plan) [ "$(grep -c '◇ pure' "$work/out")" -eq "$3" ] && [ ! -s "$work/err" ] ;;
  esac || { echo "bench: $1 of $2-$3 answered wrong:" >&2; head -c 600 "$work/err" >&2; exit 1; }
}

declare -A worst
printf '%-6s %-7s %7s %12s %10s\n' round shape blocks validate_ms plan_ms
for r in $(seq 1 "$rounds"); do
  for shape in "${shapes[@]}"; do
    for n in "${sizes[@]}"; do
      f="$work/$shape-$n.flow.json"
      # Alternate which word goes first, round by round.
      if [ $((r % 2)) -eq 1 ]; then order=(validate plan); else order=(plan validate); fi
      declare -A took=()
      for word in "${order[@]}"; do
        took[$word]=$(ms "$qvl" "$word" "$f")
        check "$word" "$shape" "$n"
      done
      printf '%-6s %-7s %7s %12s %10s\n' "$r" "$shape" "$n" "${took[validate]}" "${took[plan]}"
      for word in validate plan; do
        key="$shape-$n-$word"
        if [ -z "${worst[$key]:-}" ] || [ "${took[$word]}" -gt "${worst[$key]}" ]; then worst[$key]=${took[$word]}; fi
      done
      unset took
    done
  done
done
echo
echo "slowest of $rounds rounds (ms), core $core:"
printf '%-7s %7s %12s %10s\n' shape blocks validate plan
for shape in "${shapes[@]}"; do
  for n in "${sizes[@]}"; do
    printf '%-7s %7s %12s %10s\n' "$shape" "$n" "${worst[$shape-$n-validate]}" "${worst[$shape-$n-plan]}"
  done
done
