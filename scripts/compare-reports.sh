#!/usr/bin/env bash
# compare-reports.sh BEFORE AFTER: shows that a change between two commits
# changes no report. Builds the demo tarvik of each commit (its API address
# is a sample API on 127.0.0.1), starts one sample API from AFTER's tree so
# that both read the same data, runs every report of the sample data in every
# format at --jobs 1, --jobs 8 and --jobs auto with each binary, for one
# organization and for all (--org all), with and without --bulk, and
# compares standard output, standard error, exit status and every file the
# run wrote (the ODS and XLSX reports) byte for byte.
#
# Prints "N runs, N identical" and each difference; exits 0 when every run is
# identical, 1 on any difference, 2 on a usage error or a failed build.
# A command or option that BEFORE does not have is skipped (and named).
# Nothing is filtered out of standard error: no line of it differs from one
# run to the next. A spreadsheet (ODS or XLSX) is compared whole, or, when
# only timestamps differ, unpacked and member by member: the same names in
# the same order, each with the same contents, where the moments the
# package's properties give as created and modified are left out (and the
# zip's own timestamps, which no member holds).
#
# Settings (environment): COMPARE_JOBS (parallel build jobs, default 3),
# COMPARE_RUNS (comparisons run at once, default 4), COMPARE_SHOW (lines of
# diff shown per difference, default 20).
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
parallel_runs="${COMPARE_RUNS:-4}"
show_lines="${COMPARE_SHOW:-20}"

# Under make, the nested builds would announce every directory they enter.
unset MAKEFLAGS MFLAGS MAKELEVEL

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-compare.XXXXXX")
server_pid=""
child_pid=""
cleanup() {
  local pids
  mapfile -t pids < <(jobs -pr)
  [ "${#pids[@]}" -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true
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

# The reports: "COMMAND WORDS|ARGUMENTS"; the run-wide options among the
# arguments (--org ID, --bulk) go before the command. Each runs in every
# format at --jobs 1, 8 and auto. @in@ stands for the inputs' directory.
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
  "organizations list|--org all"
  "customers list|--org all"
  "customers search nord|--org all"
  "customers search zzz-no-such-customer|--org all"
  "customers show 327641|--org all"
  "customers show 999999|--org all"
  "subscriptions list|--org all --customer 327641"
  "subscriptions list|--org all --customer 318913"
  "subscriptions expiring|--org all --days 90"
  "subscriptions expiring|--org all --days 365 --full --exit-status"
  "subscriptions cancellable|--org all --hours 720"
  "tree|--org all"
  "tree|--org all --depth subscriptions"
  "export licenses|--org all"
  "export licenses|--org all --full"
  "subscriptions expiring|--bulk"
  "subscriptions expiring|--bulk --days 365 --full"
  "subscriptions expiring|--bulk --days 120 --no-auto-renew --exit-status"
  "subscriptions cancellable|--bulk --hours 720"
  "tree|--bulk"
  "tree|--bulk --depth subscriptions --org 54121"
  "export licenses|--bulk"
  "export licenses|--bulk --full"
  "export licenses|--bulk --full --org 54121"
  "subscriptions expiring|--org all --bulk --days 365"
  "subscriptions cancellable|--org all --bulk --hours 720"
  "tree|--org all --bulk"
  "export licenses|--org all --bulk --full"
)

# Succeeds when BEFORE's help, or the help of one of its commands, names
# each of the options given.
help_has() {
  local help=$1
  shift
  local option
  for option in "$@"; do
    grep -qE -- "(^|[ ,])$option([ =,<]|\$)" <<<"$help" || return 1
  done
}

# Succeeds when BEFORE has the command, each of the options given, and the
# run-wide options (--bulk, and the values all of --org and auto of --jobs,
# which its help names on the option's line).
before_has() {
  local words=$1
  shift
  local help
  # shellcheck disable=SC2086  # the command's words, split on purpose
  help=$(cd "$tmp" && "$bin_before" $words --help 2>/dev/null) || return 1
  help_has "$help" "$@" || return 1
  local option
  for option in "${global_options[@]}"; do
    case $option in
    --org=all) grep -qE -- '--org .*\ball\b' <<<"$main_help" || return 1 ;;
    --org=*) ;;
    *) help_has "$main_help" "$option" || return 1 ;;
    esac
  done
}
main_help=$(cd "$tmp" && "$bin_before" --help 2>/dev/null) || true
grep -qE -- '--jobs .*\bauto\b' <<<"$main_help" && job_counts=(1 8 auto) || job_counts=(1 8)
# The formats BEFORE offers, from its help; each beyond the three text forms
# is a file format, written to report.WORD.
read -ra formats <<<"$(sed -nE 's/^ *--format .*possible values: ([a-z, ]+)\].*/\1/p' <<<"$main_help" | tr -d ,)"
[ "${#formats[@]}" -gt 0 ] || formats=(table csv json ods)

# Shows where two files differ, at most $show_lines lines of it.
show_diff() {
  diff -u --label "before/$3" --label "after/$3" "$1" "$2" | head -n "$show_lines" | sed 's/^/      /' || true
}

# A member of a spreadsheet package as compared: the moments at which the
# package says it was created and modified (docProps/core.xml of an XLSX)
# are left out, since they are the clock's.
member_text() {
  # unzip reads the name as a pattern: each of its wildcards in brackets.
  local pattern=${2//\[/[[]}
  pattern=${pattern//\*/[*]}
  pattern=${pattern//\?/[?]}
  unzip -p "$1" "$pattern" | sed -E 's#<dcterms:(created|modified)([^>]*)>[^<]*</dcterms:(created|modified)>#<dcterms:\1\2/>#g'
}

# Succeeds when the two spreadsheets (zip packages) are the same file, or
# hold the same members in the same order with the same contents but for
# timestamps.
same_package() {
  cmp -s "$1" "$2" && return 0
  local names_a names_b member
  names_a=$(unzip -Z1 "$1" 2>/dev/null) || return 1
  names_b=$(unzip -Z1 "$2" 2>/dev/null) || return 1
  [ "$names_a" = "$names_b" ] || return 1
  while IFS= read -r member; do
    cmp -s <(member_text "$1" "$member") <(member_text "$2" "$member") || return 1
  done <<<"$names_a"
}

# The first member in which two packages differ, or "" when their lists of
# members differ.
first_different_member() {
  local names_a names_b member
  names_a=$(unzip -Z1 "$1" 2>/dev/null) || return 0
  names_b=$(unzip -Z1 "$2" 2>/dev/null) || return 0
  [ "$names_a" = "$names_b" ] || return 0
  while IFS= read -r member; do
    if ! cmp -s <(member_text "$1" "$member") <(member_text "$2" "$member"); then
      echo "$member"
      return 0
    fi
  done <<<"$names_a"
}

# compare_run N ARGUMENTS...: runs tarvik with the arguments with both
# binaries at once (the sample API serves each from its own threads) in
# $runs/N, and leaves in $runs/N.result nothing when every part is the
# same, else the lines that say what differs.
compare_run() {
  local number=$1
  shift
  local dir="$runs/$number" label="tarvik $*"
  label=${label//$inputs\//}
  run_tarvik "$bin_before" "$dir/before" "$@" &
  run_tarvik "$bin_after" "$dir/after" "$@"
  wait "$!"
  local differs=() part written member text
  for part in status stdout stderr; do
    cmp -s "$dir/before/$part" "$dir/after/$part" || differs+=("$part")
  done
  # Every other file either run left in its directory: the report file,
  # or whatever a run wrote that the other did not.
  while IFS= read -r written; do
    case $written in status | stdout | stderr) continue ;; esac
    if [ ! -e "$dir/before/$written" ] || [ ! -e "$dir/after/$written" ]; then
      differs+=("$written")
    elif [[ "$written" == *.ods || "$written" == *.xlsx ]]; then
      same_package "$dir/before/$written" "$dir/after/$written" || differs+=("$written")
    else
      cmp -s "$dir/before/$written" "$dir/after/$written" || differs+=("$written")
    fi
  done < <({ (cd "$dir/before" && ls -A) && (cd "$dir/after" && ls -A); } | sort -u)
  text=""
  if [ "${#differs[@]}" -gt 0 ]; then
    text="  $label: ${differs[*]} differ"
    for part in "${differs[@]}"; do
      case $part in
      status) text+=$'\n'"      status $(cat "$dir/before/status") → $(cat "$dir/after/status")" ;;
      stdout | stderr) text+=$'\n'"$(show_diff "$dir/before/$part" "$dir/after/$part" "$part")" ;;
      *)
        if [ ! -e "$dir/before/$part" ] || [ ! -e "$dir/after/$part" ]; then
          text+=$'\n'"      $part written by one side only"
        elif [[ "$part" == *.ods || "$part" == *.xlsx ]]; then
          member=$(first_different_member "$dir/before/$part" "$dir/after/$part")
          if [ -z "$member" ]; then
            text+=$'\n'"$(show_diff <(unzip -Z1 "$dir/before/$part") <(unzip -Z1 "$dir/after/$part") "$part (members)")"
          else
            text+=$'\n'"$(show_diff <(member_text "$dir/before/$part" "$member" | sed 's/></>\n</g') \
              <(member_text "$dir/after/$part" "$member" | sed 's/></>\n</g') "$part/$member")"
          fi
        else
          text+=$'\n'"      $part differs"
        fi
        ;;
      esac
    done
  fi
  printf '%s' "$text" >"$dir.result"
  rm -rf "$dir"
}

total=0
running=0
skipped=()
for entry in "${cases[@]}"; do
  words=${entry%%|*}
  read -ra arguments <<<"${entry#*|}"
  global=()
  global_options=()
  command_arguments=()
  options=()
  index=0
  while [ "$index" -lt "${#arguments[@]}" ]; do
    argument=${arguments[$index]}
    if [ "$argument" = --org ]; then
      global+=(--org "${arguments[$((index + 1))]}")
      global_options+=("--org=${arguments[$((index + 1))]}")
      index=$((index + 2))
      continue
    fi
    if [ "$argument" = --bulk ]; then
      global+=(--bulk)
      global_options+=(--bulk)
      index=$((index + 1))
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
  for jobs in "${job_counts[@]}"; do
    for format in "${formats[@]}"; do
      run=("${global[@]}" --jobs "$jobs" --format "$format")
      case $format in table | csv | json) ;; *) run+=(--out "report.$format") ;; esac
      run+=("${command_words[@]}" "${command_arguments[@]}")
      total=$((total + 1))
      if [ "$running" -ge "$parallel_runs" ]; then
        wait -n || true
        running=$((running - 1))
      fi
      compare_run "$total" "${run[@]}" &
      running=$((running + 1))
    done
  done
done
while [ "$running" -gt 0 ]; do
  wait -n || true
  running=$((running - 1))
done

identical=0
differences=()
for number in $(seq 1 "$total"); do
  if [ ! -e "$runs/$number.result" ]; then
    differences+=("  run $number left no result")
  elif [ -s "$runs/$number.result" ]; then
    differences+=("$(cat "$runs/$number.result")")
  else
    identical=$((identical + 1))
  fi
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
