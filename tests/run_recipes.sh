#!/usr/bin/env bash
# Runs every recipe of the README and the man page against the sample API,
# so that a recipe that stops working fails the suite.
#
#   run_recipes.sh RECIPE_TARVIK SAMPLE_API SOURCE_DIR
#
# A recipe is a code block of the README (or a .nf block of the man page)
# with a line that runs tarvik: a command line, a crontab line (its five
# time fields dropped) or a script. Each runs in bash, as `tarvik` on PATH
# (RECIPE_TARVIK, whose Cloud-iQ origin is the sample API started here on a
# free loopback port), in a HOME of its own with the credentials in .env as
# the README sets them up. A recipe fails when it ends with a status other
# than 0 or 3 (an alert that found something), or when anything it printed
# or wrote to a .log or .txt file holds a usage error ("error: ") or a
# failure ("❌"). Everything it made goes with the temporary directory.
set -uo pipefail
recipe_tarvik=$(realpath "$1")
sample_api=$(realpath "$2")
source_dir=$(realpath "$3")

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-recipes.XXXXXX")
api_pid=""
cleanup() {
  if [ -n "$api_pid" ]; then
    kill "$api_pid" 2>/dev/null
    wait "$api_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A port nobody listens on, then the sample API on it.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$sample_api" "$port" "$source_dir/tools/sample_api/sample-data.json" >"$work/sample-api.log" 2>&1 &
api_pid=$!
for _ in $(seq 1 100); do
  if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null; then
    break
  fi
  sleep 0.1
done

mkdir -p "$work/bin" "$work/home/tarvik-alert" "$work/home/tarvik-finance"
ln -s "$recipe_tarvik" "$work/bin/tarvik"
for dir in "$work/home" "$work/home/tarvik-alert" "$work/home/tarvik-finance"; do
  (umask 077 && printf '%s\n' CRAYON_CLIENT_ID=demo CRAYON_CLIENT_SECRET=demo CRAYON_USERNAME=demo \
    CRAYON_PASSWORD=demo >"$dir/.env")
done
export HOME="$work/home" PATH="$work/bin:$PATH" TARVIK_RECIPE_API="http://127.0.0.1:$port"
export EDITOR=true TMPDIR="$work"
# What the monthly recipe compares with: last month's export, as on every
# month but the first.
# month but the first; and the two exports the man page's example compares.
(cd "$HOME/tarvik-alert" &&
  tarvik -q --org all --out "licenses-$(date -d "$(date +%Y-%m-15) -1 month" +%Y-%m).csv" export licenses --full &&
  cp licenses-*.csv "$HOME/licenses-2026-11.csv" && cp licenses-*.csv "$HOME/licenses-2026-12.csv")

python3 - "$source_dir" "$work/recipes" <<'PYTHON'
import os, re, sys

source, out = sys.argv[1], sys.argv[2]
os.makedirs(out)
cron = re.compile(r'^([0-9*/,-]+\s+){5}(.*\btarvik\s.*)$')
runs = re.compile(r'^(tarvik\s|#!/bin/sh)')

def recipe(lines):
    """The block as a bash script, or None when it runs no tarvik."""
    if any(line.lstrip().startswith(('$ ', 'tarvik [')) for line in lines):
        return None  # a transcript or the synopsis
    if any(line.startswith(('make ', 'sudo ', 'cmake ')) for line in lines):
        return None  # building and installing, not using
    script, found, crontab = [], False, False
    for line in lines:
        if re.match(r'^(MAILTO|PATH)=', line):
            continue
        match = cron.match(line)
        if match and not runs.match(line):
            line = match.group(2)
            found = crontab = True
        found = found or bool(runs.match(line))
        script.append(line)
    text = '\n'.join(script) + '\n'
    # cron reads "%" as a line break; a crontab line writes it "\%".
    return (text.replace('\\%', '%') if crontab else text) if found else None

blocks = []
readme = open(os.path.join(source, 'README.md'), encoding='utf-8').read()
inside = None
for line in readme.splitlines():
    if line.lstrip().startswith('```'):
        if inside is None:
            inside = []
        else:
            blocks.append(('README.md', inside))
            inside = None
    elif inside is not None:
        inside.append(line)
man = open(os.path.join(source, 'man', 'tarvik.1'), encoding='utf-8').read()
for body in re.findall(r'^\.nf\n(.*?)^\.fi', man, re.S | re.M):
    text = body.replace('\\e', '\\').replace('\\-', '-').replace('\\(lq', '"').replace('\\(rq', '"')
    blocks.append(('man/tarvik.1', text.splitlines()))
count = 0
for where, lines in blocks:
    script = recipe(lines)
    if script is None:
        continue
    count += 1
    with open(os.path.join(out, '%03d' % count), 'w', encoding='utf-8') as f:
        f.write('# ' + where + '\n' + script)

PYTHON

status=0
ran=0
for recipe in "$work"/recipes/*; do
  ran=$((ran + 1))
  cd "$HOME" || exit 1
  find "$HOME" -name '*.log' -delete
  touch "$work/started"
  output=$(bash "$recipe" </dev/null 2>&1)
  code=$?
  logs=$(find "$HOME" \( -name '*.log' -o -name '*.txt' \) -newer "$work/started" -exec cat {} + 2>/dev/null)
  if { [ "$code" -ne 0 ] && [ "$code" -ne 3 ]; } ||
    grep -qE 'error: |❌' <<<"$output$logs"; then
    echo "Recipe failed (status $code), from $(head -1 "$recipe" | cut -c3-):" >&2
    tail -n +2 "$recipe" | sed 's/^/    /' >&2
    echo "  Its output and logs:" >&2
    printf '%s\n%s\n' "$output" "$logs" | sed 's/^/    /' >&2
    status=1
  fi
done
if [ "$ran" -lt 10 ]; then
  echo "Only $ran recipes found in the README and the man page" >&2
  status=1
fi
echo "$ran recipes run"
exit "$status"
