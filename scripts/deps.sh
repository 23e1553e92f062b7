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
  # the Windows build ships subtitle fonts beside tavrel.exe (src/render)
  fonts-liberation fonts-dejavu-core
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
  # curl: the Windows program's test asks its bridge from Linux
  curl
  # make fuzz: AFL++ with its GCC plugin, rebuilt below from Debian's source (dpkg-dev unpacks it)
  afl++ gcc-12-plugin-dev dpkg-dev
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

# The fuzz build's compiler. Debian's afl-gcc-pass.so was built against
# gcc-12 12.2.0-14; GCC compares its whole configure line with the plugin's
# and refuses it under 12.2.0-14+deb12u1 ("GCC and plugin have incompatible
# versions"), so the pass is rebuilt from Debian's own source of the
# installed afl++ against the installed gcc-12-plugin-dev, into the fuzz
# build's folder (TAVREL_AFL_DIR, by default build-fuzz/afl). afl-cc
# takes every object from the one folder AFL_PATH names, so the folder
# mirrors /usr/lib/afl with the rebuilt pass in place of Debian's, and
# holds afl-g++, the compiler the fuzz build is configured with, which
# points AFL_PATH at it. Rebuilt only when afl++ or gcc-12 changed.
afl_dir="${TAVREL_AFL_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build-fuzz/afl}"
afl_want="$(dpkg-query -W -f='${Version} ' afl++ gcc-12-plugin-dev g++-12)"
if [ ! -x "$afl_dir/afl-g++" ] || [ "$(cat "$afl_dir/.versions" 2>/dev/null)" != "$afl_want" ]; then
  echo "deps: building afl-gcc-pass.so for this gcc in $afl_dir"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  # apt-get source needs a deb-src entry; a stock Debian 12 has none.
  if ! grep -rqsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm' 'Components: main' \
      'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' | $sudo tee /etc/apt/sources.list.d/tavrel-deb-src.sources >/dev/null
    $sudo apt-get update -qq
  fi
  afl_src="$(mktemp -d)"
  afl_log="$afl_src/log"
  if ! (cd "$afl_src" && apt-get source -qq "afl++=$(dpkg-query -W -f='${Version}' afl++)" &&
        cd aflplusplus-*/ && ln -s /usr/bin/afl-showmap afl-showmap &&
        env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -f GNUmakefile.gcc_plugin afl-gcc-pass.so) >"$afl_log" 2>&1; then
    cat "$afl_log" >&2
    echo "deps: could not build afl-gcc-pass.so" >&2
    exit 1
  fi
  rm -rf "$afl_dir"
  mkdir -p "$afl_dir"
  for f in /usr/lib/afl/*; do ln -s "$f" "$afl_dir/"; done
  rm "$afl_dir/afl-gcc-pass.so"
  cp "$afl_src"/aflplusplus-*/afl-gcc-pass.so "$afl_dir/"
  printf '#!/bin/bash\n# AFL++ in GCC-plugin mode with the objects of this folder (scripts/deps.sh).\nAFL_PATH=%q exec /usr/bin/afl-g++-fast "$@"\n' \
    "$afl_dir" >"$afl_dir/afl-g++"
  chmod +x "$afl_dir/afl-g++"
  rm -rf "$afl_src"
  # The versions last: an interrupted run starts over.
  printf '%s' "$afl_want" >"$afl_dir/.versions"
fi
