#!/usr/bin/env bash
# compare-reports.sh BEFORE AFTER: shows that a change between two commits
# changes no report. Builds the demo tarvik of each commit (its API address
# is a sample API on 127.0.0.1), starts one sample API from AFTER's tree so
# that both read the same data, runs every report of the sample data in every
# format at --jobs 1 and --jobs 8 with each binary, and compares standard
# output, standard error, exit status and the ODS file byte for byte.
#
# Prints "N runs, N identical" and each difference; exits 0 when every run is
# identical, 1 on any difference, 2 on a usage error or a failed build.
# A command or option that BEFORE does not have is skipped (and named).
# Nothing is filtered out of standard error: no line of it differs from one
# run to the next. An ODS file is compared whole, or, when only the zip
# timestamps differ, member by member (names, order and contents).
#
# Settings (environment): COMPARE_JOBS (parallel build jobs, default 3),
# COMPARE_SHOW (lines of diff shown per difference, default 20).
# The server, the builds and the temporary directory go however it ends.
set -euo pipefail

usage() {
  echo "usage: scripts/compare-reports.sh BEFORE AFTER   (two commits or refs)" >&2
  exit 2
}
[ $# -eq 2 ] || usage

repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
resolve() {
  git -C "$repo" rev-parse --verify --quiet "$1^{commit}" || {
    echo "compare-reports: not a commit: $1" >&2
    exit 2
  }
}
before=$(resolve "$1")
after=$(resolve "$2")
build_jobs="${COMPARE_JOBS:-3}"
show_lines="${COMPARE_SHOW:-20}"

# Under make, the nested builds would announce every directory they enter.
unset MAKEFLAGS MFLAGS MAKELEVEL

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-compare.XXXXXX")
server_pid=""
child_pid=""
cleanup() {
  if [ -n "$child_pid" ] && kill -0 "$child_pid" 2>/dev/null; then
    kill -TERM -- "-$child_pid" 2>/dev/null || kill -TERM "$child_pid" 2>/dev/null || true
    wait "$child_pid" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a long step (a build) in a process group of its own, in the
# background, so that a signal to this script ends it at once, and the
# cleanup ends the whole group.
in_background() {
  setsid "$@" &
  child_pid=$!
  local status=0
  wait "$child_pid" || status=$?
  child_pid=""
  return "$status"
}

# Succeeds when an HTTP server answers on the port (any status will do).
answers() {
  local status_line
  { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
  printf 'GET /api/v1/organizations/ HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  IFS= read -r -t 2 status_line <&3 || true
  exec 3<&- 3>&-
  [[ "$status_line" == HTTP/1.* ]]
}

# A port on 127.0.0.1 that nothing listens on.
free_port() {
  local port
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % 40000))
    if ! { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; then
      echo "$port"
      return 0
    fi
    exec 3<&- 3>&-
  done
  echo "compare-reports: found no free port on 127.0.0.1" >&2
  exit 2
}

# build NAME COMMIT PORT TARGET...: the demo build of COMMIT in $tmp/NAME.
# Run again with another port, it only reconfigures and rebuilds what the
# API address touches.
build() {
  local name=$1 commit=$2 port=$3
  shift 3
  local source="$tmp/$name/source" binary="$tmp/$name/build" log="$tmp/$name/build.log"
  if [ ! -d "$source" ]; then
    mkdir -p "$source"
    git -C "$repo" archive "$commit" | tar -x -C "$source"
  fi
  echo "Building $name (${commit:0:12}) with API http://127.0.0.1:$port ..."
  if ! in_background cmake -S "$source" -B "$binary" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_BUILD_TESTS=OFF \
    -DTARVIK_BUILD_SAMPLE_API=ON "-DTARVIK_API_BASE=http://127.0.0.1:$port" >"$log" 2>&1 ||
    ! in_background cmake --build "$binary" -j "$build_jobs" --target "$@" >>"$log" 2>&1; then
    echo "compare-reports: the build of $name (${commit:0:12}) failed; the end of its log:" >&2
    tail -n 40 "$log" >&2
    exit 2
  fi
}

# Builds both, starts the sample API of AFTER; on a port taken in the
# meantime, again on another.
for attempt in 1 2 3; do
  port=$(free_port)
  build before "$before" "$port" tarvik
  build after "$after" "$port" tarvik tarvik-sample-api
  "$tmp/after/build/tools/tarvik-sample-api" "$port" "$tmp/after/source/tools/sample_api/sample-data.json" \
    >"$tmp/sample-api.log" 2>&1 &
  server_pid=$!
  ready=no
  for _ in $(seq 1 50); do
    kill -0 "$server_pid" 2>/dev/null || break
    if answers "$port"; then
      ready=yes
      break
    fi
    sleep 0.1
  done
  [ "$ready" = yes ] && break
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  if ! grep -q 'cannot listen' "$tmp/sample-api.log" || [ "$attempt" = 3 ]; then
    echo "compare-reports: the sample API did not start; its log:" >&2
    cat "$tmp/sample-api.log" >&2
    exit 2
  fi
done
head -n 1 "$tmp/sample-api.log"

bin_before="$tmp/before/build/tarvik"
bin_after="$tmp/after/build/tarvik"
runs="$tmp/runs"
mkdir -p "$runs" "$tmp/home" "$tmp/tmp"

# tarvik runs with the demo's made-up credentials (the sample API takes any),
# no terminal on standard input and nothing else of this shell's environment
# that could tell the two runs apart.
run_tarvik() {
  local binary=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  local status=0
  (cd "$dir" && env -i PATH=/usr/bin:/bin HOME="$tmp/home" TMPDIR="$tmp/tmp" LANG=C.UTF-8 \
    CRAYON_CLIENT_ID=demo-client CRAYON_CLIENT_SECRET=demo-secret \
    CRAYON_USERNAME=demo@example.com CRAYON_PASSWORD=demo-password \
    "$binary" "$@" </dev/null >stdout 2>stderr) || status=$?
  echo "$status" >"$dir/status"
}

# The license exports the diff cases read: the same files for both binaries,
# written by BEFORE, with a seat count and an auto-renewal changed, a row
# removed and one of the other organization's rows added.
inputs="$tmp/inputs"
mkdir -p "$inputs"
make_input() {
  run_tarvik "$bin_before" "$tmp/input-run" "$@"
  if [ "$(cat "$tmp/input-run/status")" != 0 ]; then
    echo "compare-reports: BEFORE could not write an export for the diff cases ($*):" >&2
    cat "$tmp/input-run/stderr" >&2
    exit 2
  fi
  cat "$tmp/input-run/stdout"
  rm -rf "$tmp/input-run"
}
make_input --format csv export licenses >"$inputs/old.csv"
make_input --format json export licenses --full >"$inputs/old-full.json"
make_input --org 54121 --format csv export licenses >"$inputs/other.csv"
awk -F, -v OFS=, -v added="$(sed -n 2p "$inputs/other.csv")" '
  NR == 2 && !/"/ { $6 = $6 + 3 }
  NR == 3 { next }
  NR == 5 && !/"/ { $11 = ($11 == "true") ? "false" : "true" }
  { print }
  END { print added }' "$inputs/old.csv" >"$inputs/new.csv"
awk '
  /"seats": / && !seats { sub(/[0-9]+,$/, "7,"); seats = 1 }
  /"auto_renew": true/ && ++renew == 3 { sub(/true/, "false") }
  { print }' "$inputs/old-full.json" >"$inputs/new-full.json"

# The reports: "COMMAND WORDS|ARGUMENTS", run-wide options before the bar
# prefix the command (--org). Each runs in every format at --jobs 1 and 8.
# @in@ stands for the inputs' directory.
cases=(
  "organizations list|"
  "customers list|"
  "customers list|--org 54121"
  "customers search nord|"
  "customers search AB|--org 54121"
  "customers search zzz-no-such-customer|"
  "customers show 318473|"
  "customers show 321660|"
  "customers show 320788|"
  "customers show 327569|"
  "customers show 999999|"
  "subscriptions list|--customer 318551"
  "subscriptions list|--customer 318913"
  "subscriptions list|--customer 327569"
  "subscriptions list|--customer 327641"
  "subscriptions expiring|"
  "subscriptions expiring|--days 0"
  "subscriptions expiring|--days 90"
  "subscriptions expiring|--days 365 --status active,suspended"
  "subscriptions expiring|--days 365 --status cancelled,expired,pending"
  "subscriptions expiring|--days 120 --no-auto-renew"
  "subscriptions expiring|--exit-status"
  "subscriptions expiring|--days 0 --exit-status"
  "subscriptions expiring|--days 60 --no-auto-renew --status active --exit-status"
  "subscriptions expiring|--days 90 --full"
  "subscriptions expiring|--days 90 --org 54121"
  "subscriptions cancellable|"
  "subscriptions cancellable|--hours 720"
  "subscriptions cancellable|--hours 720 --exit-status"
  "subscriptions cancellable|--hours 1 --exit-status"
  "tree|"
  "tree|--depth customers"
  "tree|--depth tenants"
  "tree|--depth subscriptions"
  "tree|--org 54121"
  "export licenses|"
  "export licenses|--full"
  "export licenses|--full --org 54121"
  "diff|@in@/old.csv @in@/new.csv"
  "diff|@in@/old.csv @in@/new.csv --exit-status"
  "diff|@in@/old.csv @in@/old.csv --exit-status"
  "diff|@in@/old-full.json @in@/new-full.json"
  "diff|@in@/old.csv @in@/new-full.json"
)

# Succeeds when BEFORE has the command and each of the options given.
before_has() {
  local words=$1
  shift
  local help
  # shellcheck disable=SC2086  # the command's words, split on purpose
  help=$(cd "$tmp" && "$bin_before" $words --help 2>/dev/null) || return 1
  local option
  for option in "$@"; do
    grep -qE -- "(^|[ ,])$option([ =,<]|\$)" <<<"$help" || return 1
  done
}

# Shows where two files differ, at most $show_lines lines of it.
show_diff() {
  diff -u --label "before/$3" --label "after/$3" "$1" "$2" | head -n "$show_lines" | sed 's/^/      /' || true
}

# Succeeds when the two ODS files hold the same members with the same
# contents in the same order.
same_ods() {
  cmp -s "$1" "$2" && return 0
  local names_a names_b member
  names_a=$(unzip -Z1 "$1" 2>/dev/null) || return 1
  names_b=$(unzip -Z1 "$2" 2>/dev/null) || return 1
  [ "$names_a" = "$names_b" ] || return 1
  while IFS= read -r member; do
    cmp -s <(unzip -p "$1" "$member") <(unzip -p "$2" "$member") || return 1
  done <<<"$names_a"
}

total=0
identical=0
differences=()
skipped=()
for entry in "${cases[@]}"; do
  words=${entry%%|*}
  read -ra arguments <<<"${entry#*|}"
  global=()
  command_arguments=()
  options=()
  index=0
  while [ "$index" -lt "${#arguments[@]}" ]; do
    argument=${arguments[$index]}
    if [ "$argument" = --org ]; then
      global+=(--org "${arguments[$((index + 1))]}")
      index=$((index + 2))
      continue
    fi
    [[ "$argument" == --* ]] && options+=("$argument")
    command_arguments+=("${argument//@in@/$inputs}")
    index=$((index + 1))
  done
  if ! before_has "$words" "${options[@]}"; then
    skipped+=("tarvik $words ${entry#*|}")
    continue
  fi
  read -ra command_words <<<"$words"
  for jobs in 1 8; do
    for format in table csv json ods; do
      run=("${global[@]}" --jobs "$jobs" --format "$format")
      [ "$format" = ods ] && run+=(--out report.ods)
      run+=("${command_words[@]}" "${command_arguments[@]}")
      total=$((total + 1))
      dir="$runs/$total"
      # Both at once: the sample API serves each from its own threads.
      run_tarvik "$bin_before" "$dir/before" "${run[@]}" &
      run_tarvik "$bin_after" "$dir/after" "${run[@]}"
      wait "$!"
      label="tarvik ${run[*]}"
      label=${label//$inputs\//}
      differs=()
      for part in status stdout stderr; do
        cmp -s "$dir/before/$part" "$dir/after/$part" || differs+=("$part")
      done
      if [ -e "$dir/before/report.ods" ] || [ -e "$dir/after/report.ods" ]; then
        if [ ! -e "$dir/before/report.ods" ] || [ ! -e "$dir/after/report.ods" ] ||
          ! same_ods "$dir/before/report.ods" "$dir/after/report.ods"; then
          differs+=(report.ods)
        fi
      fi
      if [ "${#differs[@]}" -eq 0 ]; then
        identical=$((identical + 1))
      else
        text="  $label: ${differs[*]} differ"
        for part in "${differs[@]}"; do
          case $part in
          status) text+=$'\n'"      status $(cat "$dir/before/status") → $(cat "$dir/after/status")" ;;
          report.ods)
            if [ -e "$dir/before/report.ods" ] && [ -e "$dir/after/report.ods" ]; then
              text+=$'\n'"$(show_diff <(unzip -p "$dir/before/report.ods" content.xml | sed 's/></>\n</g') \
                <(unzip -p "$dir/after/report.ods" content.xml | sed 's/></>\n</g') content.xml)"
            else
              text+=$'\n'"      report.ods written by one side only"
            fi
            ;;
          *) text+=$'\n'"$(show_diff "$dir/before/$part" "$dir/after/$part" "$part")" ;;
          esac
        done
        differences+=("$text")
      fi
      rm -rf "$dir"
    done
  done
done

echo
echo "compare-reports: ${before:0:12} → ${after:0:12}"
for entry in "${skipped[@]}"; do
  echo "  skipped (not in BEFORE): $entry"
done
echo "$total runs, $identical identical"
for text in "${differences[@]}"; do
  echo "$text"
done
[ "$total" -eq "$identical" ]
