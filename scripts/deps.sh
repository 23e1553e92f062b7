#!/usr/bin/env bash
# Installs every system package the build and the tests need. Quick and
# silent when everything is present; runs apt-get update only when
# something is missing. Uses sudo only when not root.
set -euo pipefail

packages=(
  g++ libasan8 libubsan1 cmake ninja-build pkg-config make
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libfmt-dev libssl-dev libcurl4-openssl-dev libcpp-httplib-dev libboost-dev
  # fonts-wqy-microhei: Chinese and Japanese glyphs (language names in the page), 5 MB
  ffmpeg fontconfig fonts-inter fonts-wqy-microhei
  libavfilter-dev libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
  libglib2.0-bin dbus-daemon dbus-bin xdg-utils
  libarchive-dev zlib1g-dev libbrotli-dev libsecret-1-dev gnome-keyring libhowardhinnant-date-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev gstreamer1.0-libav gstreamer1.0-plugins-good
  xvfb xauth x11-utils imagemagick xdg-user-dirs chromium openbox xdotool
  libpocketsphinx-dev pocketsphinx-en-us espeak-ng sox nginx-light openssl
  # the reference service's offline translator and its English-to-Spanish pair
  apertium apertium-eng-spa
  slurm-wlm munge
  # gdb: the debugging test stops in a module function
  gdb
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js and npm build and test the page. A machine that already has a
# Node.js (with its own npm) keeps it; otherwise Debian's are installed.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "deps: installing nodejs npm"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm
fi
