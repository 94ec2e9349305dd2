# Sourced by the set-up scripts (bash): the Node.js that runs the front end's
# tool chain. frontend/package.json's "engines" gives the range the tool chain
# needs (Vite 8 and jsdom: 20.19+, 22.13+ or 24+). A Node on PATH inside that
# range is used as it is; otherwise install-deps.sh installs TEZ_NODE_VERSION
# of the npm registry's package "node" (its binary comes inside a registry
# package) into .tools/node with the npm at hand, Debian's included.

TEZ_NODE_VERSION=22.23.3
tez_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TEZ_NODE_PREFIX="$tez_root/.tools/node"
TEZ_NODE_BIN="$TEZ_NODE_PREFIX/node_modules/.bin"

# The project's own Node, once installed, goes first (the CMake build of the
# page puts the same folder first on its own).
case ":$PATH:" in
  *":$TEZ_NODE_BIN:"*) ;;
  *) [ -x "$TEZ_NODE_BIN/node" ] && export PATH="$TEZ_NODE_BIN:$PATH" ;;
esac

# The range of frontend/package.json, e.g. "^20.19.0 || ^22.13.0 || >=24.0.0".
tez_node_range() {
  sed -n '/"engines"/,/}/s/^ *"node": *"\([^"]*\)".*/\1/p' "$tez_root/frontend/package.json"
}

# tez_node_fits [NODE]: whether NODE (default: node on PATH) runs and is in the range.
# Only "^X.Y.Z" and ">=X.Y.Z" alternatives joined by "||" are read; anything
# else in the range is an error, not a pass.
tez_node_fits() {
  command -v "${1:-node}" >/dev/null 2>&1 || return 1
  "${1:-node}" -e '
    const have = process.versions.node.split(".").map(Number);
    const cmp = (a, b) => a[0] - b[0] || a[1] - b[1] || a[2] - b[2];
    const fits = process.argv[1].split("||").some((alt) => {
      const m = /^\s*(\^|>=)(\d+)\.(\d+)\.(\d+)\s*$/.exec(alt);
      if (!m) { console.error(`unreadable Node range: "${alt.trim()}"`); process.exit(2); }
      const want = m.slice(2).map(Number);
      return cmp(have, want) >= 0 && (m[1] === ">=" || have[0] === want[0]);
    });
    process.exit(fits ? 0 : 1);
  ' "$(tez_node_range)"
}
