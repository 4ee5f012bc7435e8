#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the server need.
# Does nothing (and touches no package list) when every package is already installed.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config
  libboost-dev libmariadb-dev mariadb-server mariadb-client
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcrypt-dev uuid-dev
  libcurl4-openssl-dev libpugixml-dev libgtest-dev libgmock-dev
  python3 python3-pytest python3-websockets python3-requests python3-pymysql
  python3-pip python3-venv
)

installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for package in "${packages[@]}"; do
  grep -qxF "$package installed" <<<"$installed" || missing+=("$package")
done
((${#missing[@]} == 0)) && exit 0

if ((EUID == 0)); then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "setup.sh: missing packages (${missing[*]}) and neither root nor sudo available" >&2
  exit 1
fi

echo "setup.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_options=(-qq -o DPkg::Lock::Timeout=300)
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" install -y \
  --no-install-recommends "${missing[@]}" >/dev/null
