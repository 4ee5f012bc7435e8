#!/usr/bin/env bash
# Installs the web console into the server's public folder: scripts/install_console.sh PUBLIC_DIR
# Replaces PUBLIC_DIR/index.html and the whole PUBLIC_DIR/console/ folder with web/index.html and
# web/console/ (files removed from web/console/ disappear there too) and touches nothing else in
# PUBLIC_DIR: uploads (avatars/, grouptasks/, equipment pictures, ...) stay as they are.
# The new files are copied beside the old ones first and then renamed into place, so a running server
# serves either the old console or the new one.
set -euo pipefail

if (($# != 1)) || [[ -z $1 ]]; then
  echo "usage: $0 PUBLIC_DIR" >&2
  exit 2
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
public=$1
for source in "$root/web/index.html" "$root/web/console"; do
  [[ -e $source ]] || { echo "install_console.sh: $source is missing" >&2; exit 1; }
done

mkdir -p "$public"
staging=$(mktemp -d "$public/.console-install.XXXXXX")
trap 'rm -rf "$staging"' EXIT
chmod 755 "$staging"
cp -R "$root/web/console" "$staging/console"
cp "$root/web/index.html" "$staging/index.html"
chmod -R u+rwX,go+rX,go-w "$staging"

if [[ -e $public/console || -L $public/console ]]; then
  mv -T "$public/console" "$staging/console.old"
fi
mv -T "$staging/console" "$public/console"
mv -T "$staging/index.html" "$public/index.html"
