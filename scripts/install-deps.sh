#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing tarvik needs.
# Safe to run again: it only asks apt for what is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config dpkg-dev file
  nlohmann-json3-dev libcurl4-openssl-dev libzip-dev zlib1g-dev libicu-dev
  # simdjson reads API bodies first; the build works without it, slower.
  libsimdjson-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev openssl
  python3 python3-odf python3-h2
  # The reader the tests hold XLSX sheets against, and the partner's script
  # the benchmark holds the XLSX export against.
  python3-openpyxl python3-xlsxwriter
  # (Not installed here: libreoffice-calc-nogui and poppler-utils, with which
  # a test converts the ODS sheets in LibreOffice and reads the PDF render;
  # without them it is skipped with a message.)
  # The completion tests run the script of every shell in that shell.
  zsh fish
  # `make test` checks the format and builds the benchmarks.
  clang-format libbenchmark-dev
)
# ISA-L deflates spreadsheets fastest; Debian has it for amd64 only, and
# elsewhere the build falls back to zlib.
if [ "$(dpkg --print-architecture)" = amd64 ]; then
  packages+=(libisal-dev)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
