#!/usr/bin/env bash
# Installs the Debian packages that building and testing quillon-filter need,
# but only those that are missing: on a machine that has everything it runs
# no apt-get at all.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libicu-dev libpcre2-dev libre2-dev libssl-dev zlib1g-dev libseccomp-dev
  libgtest-dev libgmock-dev libbenchmark-dev valgrind
  clang-16 libclang-rt-16-dev llvm
  dpkg-dev file lintian logrotate groff-base
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "deps: installing ${missing[*]}" >&2
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq </dev/null
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
