#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Installs the Debian packages the build, the tests and the demo need.
# On a machine that has them all it touches nothing.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libtomcrypt-dev libgcrypt20-dev libperl-dev
          libgtest-dev libgmock-dev libdigest-sha3-perl libdbd-sqlite3-perl libjson-xs-perl openssl
          clang libclang-rt-14-dev nlohmann-json3-dev groff-base dpkg-dev lintian
          libmodule-scandeps-perl perltidy libimage-exiftool-perl libdbi-perl libmodule-pluggable-perl
          libsodium-dev minisign qemu-user libsystemd-dev mandoc bash-completion
          libperl-critic-perl libipc-run3-perl libmojolicious-perl
          ${KRV_EXTRA_PACKAGES:-})
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}. Run as root:" >&2
  echo "  apt-get update" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi
apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
