#!/usr/bin/env bash
# Installs every build, run and test dependency on a fresh Debian 12 machine.
# Runs as root, or through sudo when it is available.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "install-deps: run as root or install sudo" >&2; exit 1; }
  SUDO="sudo"
fi

packages=(
  # build
  build-essential cmake pkg-config git ca-certificates curl

  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libsecret-1-dev libcurl4-openssl-dev nlohmann-json3-dev libsimdjson-dev libzip-dev
  libsodium-dev libssl-dev libbrotli-dev libidn2-dev libfmt-dev
  # the page's build cuts the icon font to the icons it shows
  python3-fonttools
  # tests
  libgtest-dev libgmock-dev libcpp-httplib-dev minisign zlib1g-dev
  gnome-keyring dbus-daemon xvfb xauth x11-utils webkit2gtk-driver
  xdg-utils shared-mime-info desktop-file-utils python3-gi gir1.2-glib-2.0 gir1.2-gtk-3.0 unzip zip openssl
  # end-to-end runs: a loopback-only network namespace; finding the program's processes (pgrep); a real office editor
  iproute2 util-linux procps libreoffice-writer xdotool fonts-dejavu-core
  # fuzz targets (libFuzzer comes with clang's run-time libraries)
  clang libclang-rt-14-dev
  # benchmarks (bench/transfer.sh, bench/side-by-side.sh; its screen probe times frames by X damage
  # and grabs them through shared memory)
  time libxdamage-dev libxext-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Node.js for the front end's tool chain: the one on PATH when it is in the
# range of frontend/package.json, else the pinned one of scripts/node-env.sh
# from the npm registry, installed with the npm at hand (Debian's npm and
# nodejs 18 are installed for that when there is no npm).
. "$here/scripts/node-env.sh"
if [ -x "$TEZ_NODE_BIN/node" ] && [ "$("$TEZ_NODE_BIN/node" --version)" != "v$TEZ_NODE_VERSION" ]; then
  rm -rf "$TEZ_NODE_PREFIX"  # an earlier pin
  PATH=${PATH//"$TEZ_NODE_BIN:"/}
fi
if ! tez_node_fits; then
  have=$(node --version 2>/dev/null || echo "no Node")
  echo "install-deps: $have is outside the front end's range \"$(tez_node_range)\";" \
       "installing Node $TEZ_NODE_VERSION into .tools/node" >&2
  if ! command -v npm >/dev/null 2>&1; then
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends nodejs npm
  fi
  npm install --prefix "$TEZ_NODE_PREFIX" --no-audit --no-fund --no-save "node@$TEZ_NODE_VERSION"
  export PATH="$TEZ_NODE_BIN:$PATH"
  if ! tez_node_fits; then
    echo "install-deps: the installed Node ($(node --version 2>/dev/null || echo none)) is not in the" \
         "front end's range \"$(tez_node_range)\"" >&2
    exit 1
  fi
fi

cd "$here/frontend"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
