#!/usr/bin/env bash
# Installs the Debian packages that one purpose needs, but only those that
# are missing: on a machine that has them all it runs no apt-get at all.
#
#   scripts/deps.sh PURPOSE...
#
#   build     compile the helper and quillon-filter-preview
#   package   build, and make the Debian package (dpkg-shlibdeps, file)
#   lint      the package's checks: lintian, logrotate, groff
#   test      build, and the unit, black-box and reliability tests and the
#             benchmarks (GoogleTest, RE2, Google Benchmark, valgrind)
#   fuzz      build, and the fuzz targets (clang with libFuzzer, RE2)
#   all       every one of the above, what scripts/test runs
set -euo pipefail

declare -A groups=(
  [build]="g++ cmake ninja-build pkg-config libicu-dev libpcre2-dev libssl-dev zlib1g-dev libseccomp-dev"
  [package]="dpkg-dev file"
  [lint]="lintian logrotate groff-base"
  [test]="libre2-dev libgtest-dev libgmock-dev libbenchmark-dev valgrind"
  [fuzz]="libre2-dev clang-16 libclang-rt-16-dev llvm"
)
# What each purpose needs besides its own group.
declare -A needs=([build]="" [package]="build" [lint]="" [test]="build" [fuzz]="build")

if (($# == 0)); then
  echo "usage: scripts/deps.sh build|package|lint|test|fuzz|all..." >&2
  exit 2
fi
purposes=()
for purpose in "$@"; do
  if [[ "$purpose" == all ]]; then
    purposes+=("${!groups[@]}")
  elif [[ -v "groups[$purpose]" ]]; then
    purposes+=("$purpose" ${needs[$purpose]})
  else
    echo "deps: unknown purpose '$purpose'; usage: scripts/deps.sh build|package|lint|test|fuzz|all..." >&2
    exit 2
  fi
done

missing=()
declare -A seen=()
for purpose in "${purposes[@]}"; do
  for p in ${groups[$purpose]}; do
    [[ -v "seen[$p]" ]] && continue
    seen[$p]=1
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
  done
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "deps: installing ${missing[*]}" >&2
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq </dev/null >&2
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >&2
