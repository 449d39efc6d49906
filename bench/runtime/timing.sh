# Timing helpers shared by compare.sh and alloc.sh, sourced after the caller has set WORK (the
# programs' directory), CAP, METRIC, PAIRS and BUDGET and defined command_for RUNNER PROGRAM,
# which prints the command line that runs PROGRAM under RUNNER.

# Runs runner $1's program $2 once in the work directory, its output into $3. Prints the time
# in milliseconds by METRIC, "timeout" when CAP ran out, or "failed".
run_once() {
  local cmd t rc=0
  read -r -a cmd <<<"$(command_for "$1" "$2")"
  TIMEFORMAT='%R %U %S'
  t=$({ time (cd "$WORK" && timeout "$CAP" "${cmd[@]}" >"$3" 2>&1); } 2>&1) || rc=$?
  if [ "$rc" = 124 ]; then echo timeout; return; fi
  if [ "$rc" != 0 ]; then echo failed; return; fi
  if [ "$METRIC" = wall ]; then
    awk -v t="$t" 'BEGIN { split(t, f, " "); printf "%d", f[1] * 1000 + 0.5 }'
  else
    awk -v t="$t" 'BEGIN { split(t, f, " "); printf "%d", (f[2] + f[3]) * 1000 + 0.5 }'
  fi
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) b = 1; printf "%.3f", a / b }'; }
is_number() { [[ $1 =~ ^[0-9]+$ ]]; }
# The ratio $1 / $2 when one side ran out of time: a bound taken with CAP in its place.
bound() {
  if [ "$1" = timeout ] && is_number "$2"; then echo ">$(ratio $((CAP * 1000)) "$2")"
  elif is_number "$1" && [ "$2" = timeout ]; then echo "<$(ratio "$1" $((CAP * 1000)))"
  else echo "-"; fi
}

# Checks that runner $3 printed what runner $2 printed for program $1 (outputs under $WORK/out).
STATUS=0
same_output() {
  if ! cmp -s "$WORK/out/$1.$2" "$WORK/out/$1.$3"; then
    echo "OUTPUT DIFFERS: $1 in $3 (first lines: $2, then $3)" >&2
    head -3 "$WORK/out/$1.$2" "$WORK/out/$1.$3" >&2
    STATUS=1
  fi
}
mkdir -p "$WORK/out"

# Paired rounds of program $1 across the runners named after it. Prints the median time of
# each runner, then the median of the first runner's ratio to each other one, then the rounds run.
paired() {
  local p=$1
  shift
  local langs=("$@")
  local n=${#langs[@]}
  declare -A times=() ratios=() first=()
  local round started now l t k
  started=$(date +%s)
  # A first run of each runner checks its output; a runner that times out there is not
  # run again.
  for l in "${langs[@]}"; do
    first[$l]=$(run_once "$l" "$p" "$WORK/out/$p.$l")
  done
  for l in "${langs[@]:1}"; do
    if is_number "${first[${langs[0]}]}" && is_number "${first[$l]}"; then
      same_output "$p" "${langs[0]}" "$l"
    fi
  done
  local rounds=0
  for ((round = 0; round < PAIRS; round++)); do
    declare -A this=()
    for ((k = 0; k < n; k++)); do
      l=${langs[$(((round + k) % n))]}
      if is_number "${first[$l]}"; then
        this[$l]=$(run_once "$l" "$p" /dev/null)
      else
        this[$l]=${first[$l]}
      fi
      times[$l]+="${this[$l]} "
    done
    for l in "${langs[@]:1}"; do
      if is_number "${this[${langs[0]}]}" && is_number "${this[$l]}"; then
        ratios[$l]+="$(ratio "${this[${langs[0]}]}" "${this[$l]}") "
      fi
    done
    rounds=$((round + 1))
    now=$(date +%s)
    if ((now - started > BUDGET)); then break; fi
  done
  local out=()
  for l in "${langs[@]}"; do
    read -r -a t <<<"${times[$l]}"
    if is_number "${t[0]}"; then out+=("$(median "${t[@]}")ms"); else out+=("${t[0]}"); fi
  done
  for l in "${langs[@]:1}"; do
    read -r -a t <<<"${ratios[$l]:-}"
    if [ ${#t[@]} -gt 0 ]; then
      out+=("$(median "${t[@]}")")
    else
      out+=("$(bound "${first[${langs[0]}]}" "${first[$l]}")")
    fi
  done
  out+=("$rounds")
  echo "${out[@]}"
}
