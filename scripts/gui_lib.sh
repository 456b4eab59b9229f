#!/usr/bin/env bash
# Copies the front-end libraries installed by npm into the served gui/lib.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -d node_modules ] || exit 0
mkdir -p gui/lib
copy() { [ -f "$1" ] && cp -u "$1" gui/lib/; return 0; }
copy node_modules/bootstrap/dist/css/bootstrap.min.css
copy node_modules/bootstrap/dist/js/bootstrap.bundle.min.js
copy node_modules/socket.io-client/dist/socket.io.min.js
