#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the server and its web console need,
# and axe-core (the accessibility checker of the browser tests) from the npm registry into .data/npm.
# Does nothing (and touches no package list, asks no registry) when everything is already installed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
axe_prefix=$root/.data/npm
axe_script=$axe_prefix/node_modules/axe-core/axe.min.js

packages=(
  g++ cmake ninja-build ccache pkg-config
  libboost-dev libmariadb-dev mariadb-server mariadb-client
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcrypt-dev uuid-dev
  libcurl4-openssl-dev libpugixml-dev libgtest-dev libgmock-dev libsystemd-dev systemd
  python3 python3-pytest python3-websockets python3-requests python3-pymysql
  python3-pip python3-venv
  chromium chromium-driver python3-selenium node-typescript
  prometheus
)

installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for package in "${packages[@]}"; do
  grep -qxF "$package installed" <<<"$installed" || missing+=("$package")
done
# npm may come with another nodejs build (nodesource ships its own): only a missing command needs the
# Debian package.
if [[ ! -f $axe_script ]] && ! command -v npm >/dev/null; then
  missing+=(npm)
fi

install_axe() {
  [[ -f $axe_script ]] && return 0
  echo "setup.sh: installing axe-core into $axe_prefix"
  mkdir -p "$axe_prefix"
  npm install --prefix "$axe_prefix" --no-save --no-package-lock --silent axe-core@4 >/dev/null
  [[ -f $axe_script ]] || { echo "setup.sh: npm did not install $axe_script" >&2; exit 1; }
}

if ((${#missing[@]} == 0)); then
  install_axe
  exit 0
fi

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

install_axe
