#!/usr/bin/env bash
# Lays out a self-contained run directory: the program with its gui and
# resources, and on first run the example settings and tone sets. Files the
# user has edited there are kept.
set -euo pipefail
build="$1"
run="$2"
root="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$run"
cp -f "$root/$build/harkwell" "$run/harkwell"
[ -f "$root/$build/harkwell-scan" ] && cp -f "$root/$build/harkwell-scan" "$run/harkwell-scan"
rm -rf "$run/gui" "$run/resources"
cp -r "$root/gui" "$run/gui"
cp -r "$root/resources" "$run/resources"
# The general tray icon takes its picture from the working directory.
cp -f "$root/resources/Harkwell.ico" "$run/Harkwell.ico"
for f in config.cfg tones.cfg; do
  [ -e "$run/$f" ] || cp "$root/examples/$f" "$run/$f"
done
chmod 600 "$run/config.cfg"
# Seed the CA bundle from the system's trust store so HTTPS works before the
# first refresh succeeds.
if [ ! -e "$run/cacert.pem" ] && [ -f /etc/ssl/certs/ca-certificates.crt ]; then
  cp /etc/ssl/certs/ca-certificates.crt "$run/cacert.pem"
fi
