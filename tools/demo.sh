#!/usr/bin/env bash
# make demo: tarvik's reports on a sample data set, without a Cloud-iQ account.
#
# Builds tarvik-sample-api and a demo tarvik whose API address is that sample
# API on 127.0.0.1 (the address is a build setting: this binary is a separate
# build in build-demo/, and any other tarvik build keeps talking to the real
# Cloud-iQ API). Starts the sample API, runs five reports and the plan of a
# change against it with made-up credentials, and stops the sample API
# however the script ends.
#
# Settings (environment): DEMO_PORT (default 18080), DEMO_BUILD_DIR (default
# build-demo), JOBS (parallel build jobs).
set -euo pipefail
cd "$(dirname "$0")/.."

port="${DEMO_PORT:-18080}"
build_dir="${DEMO_BUILD_DIR:-build-demo}"
jobs="${JOBS:-$(nproc)}"
api_log="$build_dir/sample-api.log"

heading() {
  if [ -t 1 ]; then
    printf '\n\033[1m━━━ %s ━━━\033[0m\n' "$1"
  else
    printf '\n━━━ %s ━━━\n' "$1"
  fi
}

# Succeeds when an HTTP server answers on the port (any status will do).
answers() {
  local status_line
  { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null || return 1
  printf 'GET /api/v1/organizations/ HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  IFS= read -r -t 2 status_line <&3 || true
  exec 3<&- 3>&-
  [[ "$status_line" == HTTP/1.* ]]
}

# Under make, the nested build would announce every directory it enters.
unset MAKEFLAGS MFLAGS MAKELEVEL

heading "Building the sample Cloud-iQ API and a demo tarvik (API: http://127.0.0.1:$port)"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_BUILD_TESTS=OFF \
  -DTARVIK_BUILD_SAMPLE_API=ON "-DTARVIK_API_BASE=http://127.0.0.1:$port" >/dev/null
cmake --build "$build_dir" -j "$jobs" --target tarvik tarvik-sample-api

if answers; then
  echo "Something already answers on 127.0.0.1:$port; pick another port: make demo DEMO_PORT=<port>" >&2
  exit 1
fi

sample_api_pid=""
stop_sample_api() {
  if [ -n "$sample_api_pid" ] && kill -0 "$sample_api_pid" 2>/dev/null; then
    kill "$sample_api_pid" 2>/dev/null || true
    wait "$sample_api_pid" 2>/dev/null || true
  fi
}
trap stop_sample_api EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$build_dir/tools/tarvik-sample-api" "$port" tools/sample_api/sample-data.json >"$api_log" 2>&1 &
sample_api_pid=$!

ready=no
for _ in $(seq 1 50); do
  if ! kill -0 "$sample_api_pid" 2>/dev/null; then
    break
  fi
  if answers; then
    ready=yes
    break
  fi
  sleep 0.1
done
if [ "$ready" != yes ]; then
  echo "The sample API did not start; its log ($api_log):" >&2
  cat "$api_log" >&2
  exit 1
fi
head -n 1 "$api_log"

# Made-up credentials: the sample API takes any. Set here, they win over any
# .env file that tarvik might find.
export CRAYON_CLIENT_ID=demo-client CRAYON_CLIENT_SECRET=demo-secret
export CRAYON_USERNAME=demo@example.com CRAYON_PASSWORD=demo-password

cd "$build_dir"
heading "tarvik tree"
./tarvik tree
heading "tarvik subscriptions expiring --days 30"
./tarvik subscriptions expiring --days 30
heading "tarvik subscriptions cancellable"
./tarvik subscriptions cancellable
heading "tarvik subscriptions set-seats 2104875 12 --dry-run"
./tarvik subscriptions set-seats 2104875 12 --dry-run
heading "tarvik customers search nord"
./tarvik customers search nord
heading "tarvik --out licenses.ods export licenses --full"
./tarvik --out licenses.ods export licenses --full

heading "Done"
echo "Spreadsheet: $build_dir/licenses.ods   Sample API request log: $api_log"
