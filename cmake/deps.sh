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
          prometheus
          ${KRV_EXTRA_PACKAGES:-})

# The booted-host test starts systemd in a container with systemd-nspawn.
# Installing systemd-container would enable machines.target on this host and
# may upgrade systemd, so where it is missing the one program is unpacked from
# Debian's package of the installed systemd's version into .deps/ instead;
# where that version is no longer to be had, the test says why it skips.
nspawn_dir=.deps/systemd-container
unpack_nspawn() {
  [ -x /usr/bin/systemd-nspawn ] || [ -x "$nspawn_dir/usr/bin/systemd-nspawn" ] && return 0
  local version scratch
  version=$(dpkg-query -W -f='${Version}' systemd 2>/dev/null) || return 0
  scratch=$(mktemp -d)
  if (cd "$scratch" && apt-get download -q "systemd-container=$version" >/dev/null 2>&1); then
    rm -rf "$nspawn_dir"
    mkdir -p "$nspawn_dir"
    dpkg-deb -x "$scratch"/systemd-container_*.deb "$nspawn_dir"
  else
    echo "systemd-container $version could not be downloaded: the booted-host test will skip" >&2
  fi
  rm -rf "$scratch"
}

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  unpack_nspawn
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}. Run as root:" >&2
  echo "  apt-get update" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi
apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
unpack_nspawn
