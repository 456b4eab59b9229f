#!/usr/bin/env bash
# Installs what Harkwell needs to build, run and test; quiet when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config clang-format
  libpoco-dev libcurl4-openssl-dev libssl-dev libssh-dev nlohmann-json3-dev libcli11-dev libfmt-dev
  portaudio19-dev libasound2-plugins libpulse-dev libsndfile1-dev libkissfft-dev libsystemd-dev
  libsqlite3-dev libmosquitto-dev mosquitto mosquitto-clients
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg ca-certificates curl
  python3 python3-pytest python3-numpy python3-requests python3-websocket python3-socketio
  python3-aiosmtpd python3-pyftpdlib python3-paramiko openssh-server iproute2 python3-prometheus-client
  systemd dpkg-dev
  sox espeak-ng pulseaudio pulseaudio-utils alsa-utils xvfb
  libgtk-3-0 libayatana-appindicator3-1 gtk-update-icon-cache librsvg2-bin dbus python3-dbus python3-gi
  multimon-ng
  chromium chromium-driver wrk
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js may come from elsewhere than Debian; only install it when absent.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Front-end libraries and test clients from npm, pinned by package-lock.json.
if [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
