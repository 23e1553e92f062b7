#!/usr/bin/env bash
# The Windows x86-64 toolchain and every cross-built dependency, from Debian.
#
# Installs the MinGW-w64 cross compiler (posix threads, g++ 12), Wine and
# the build tools, then cross-builds from Debian's own source packages
# (apt-get source) into a cache outside the work tree:
#
#   ${TAVREL_WINDOWS_CACHE:-/var/cache/tavrel-windows}/
#     sources/                 downloaded .dsc/.orig/.debian files
#     sets/<key>/prefix/       include/, lib/, lib/pkgconfig, lib/cmake, bin/ffmpeg.exe, bin/ffprobe.exe
#     sets/<key>/header-only/include/   fmt, nlohmann, boost only (never /usr/include as a whole)
#     sets/<key>/manifest.txt  source versions the set was built from
#     current -> sets/<key>    what cmake/mingw-w64.cmake uses by default
#
# <key> is a digest of every source package version and the compiler
# version, so a new Debian version builds a new set and a second run with
# nothing new finds every package's stamp and ends in seconds.
#
# Runs as root with no stdin (CI); as another user it uses sudo for apt.
# TAVREL_WINDOWS_JOBS (default 8) bounds the parallel build jobs.
set -euo pipefail

CACHE=${TAVREL_WINDOWS_CACHE:-/var/cache/tavrel-windows}
JOBS=${TAVREL_WINDOWS_JOBS:-8}
HOST=x86_64-w64-mingw32
# The recipe revision: raise it when a package's configure flags change, so
# that sets built with the old flags are not taken for complete.
RECIPE=2

SCRIPT_START=$(date +%s)
export DEBIAN_FRONTEND=noninteractive
SUDO=
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

log() { printf '[windows-deps] %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

# --- Debian packages -------------------------------------------------------

PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
  nasm wine64 wine
  dpkg-dev pkg-config make autoconf automake libtool meson ninja-build cmake python3
  libfmt-dev nlohmann-json3-dev libboost-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then missing+=("$p"); fi
done

# apt-get source needs a deb-src entry for bookworm.
have_deb_src() {
  grep -rqsE '^(deb-src[[:space:]].*[[:space:]]bookworm([[:space:]]|$)|Types:.*deb-src)' \
    /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null &&
    apt-get indextargets --format '$(CREATED_BY) $(CODENAME)' 2>/dev/null | grep -q '^Sources bookworm'
}
updated=0
if ! have_deb_src; then
  if ! grep -rqsE '^(deb-src[[:space:]].*[[:space:]]bookworm([[:space:]]|$)|Types:.*deb-src)' \
    /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null; then
    log "adding a deb-src entry for bookworm"
    $SUDO tee /etc/apt/sources.list.d/tavrel-deb-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  fi
  updated=1
fi
if [ "${#missing[@]}" -gt 0 ] || [ "$updated" = 1 ]; then
  log "apt-get update"
  $SUDO apt-get update -qq
fi
if [ "${#missing[@]}" -gt 0 ]; then
  log "installing ${missing[*]}"
  $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

CC_W="$HOST-gcc-posix"
CXX_W="$HOST-g++-posix"
command -v "$CXX_W" >/dev/null || die "$CXX_W not found after installing g++-mingw-w64-x86-64-posix"

# --- versions and the set key ----------------------------------------------

# The source packages, in build order.
SOURCES=(curl libarchive googletest x264 freetype fribidi harfbuzz libass ffmpeg)

src_version() {
  apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/{print $2}' | sort -V | tail -1
}
declare -A VERSION
for s in "${SOURCES[@]}"; do
  v=$(src_version "$s")
  [ -n "$v" ] || die "no source package $s (is the deb-src entry read? run apt-get update)"
  VERSION[$s]=$v
done

manifest() {
  echo "recipe $RECIPE"
  echo "compiler $($CXX_W -dumpfullversion -dumpversion 2>/dev/null) $(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)"
  echo "mingw-w64 $(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev 2>/dev/null || true)"
  echo "zlib $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)"
  for s in "${SOURCES[@]}"; do echo "$s ${VERSION[$s]}"; done
}
KEY=$(manifest | sha256sum | cut -c1-16)
SET="$CACHE/sets/$KEY"
PREFIX="$SET/prefix"
HEADERS="$SET/header-only/include"
STAMPS="$SET/stamps"
$SUDO mkdir -p "$CACHE"
if [ -n "$SUDO" ]; then $SUDO chown "$(id -u):$(id -g)" "$CACHE"; fi
mkdir -p "$CACHE/sources" "$PREFIX/lib/pkgconfig" "$STAMPS" "$HEADERS"
# One run at a time per cache: a second one waits, then finds the stamps.
exec 8>"$CACHE/.lock"
flock 8

# --- the environment every cross build sees --------------------------------

export PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig:/usr/$HOST/lib/pkgconfig"
export PKG_CONFIG_PATH=
export PKG_CONFIG_SYSROOT_DIR=
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
COMMON_CFLAGS="-O2 -I$PREFIX/include"
COMMON_LDFLAGS="-L$PREFIX/lib"

MESON_CROSS="$SET/meson-cross.ini"
cat >"$MESON_CROSS" <<EOF
[binaries]
c = '$CC_W'
cpp = '$CXX_W'
ar = '$HOST-ar'
strip = '$HOST-strip'
windres = '$HOST-windres'
pkgconfig = 'pkg-config'

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'

[built-in options]
c_args = ['-O2']
cpp_args = ['-O2']
EOF

ROOT=$(cd "$(dirname "$0")/.." && pwd)
TOOLCHAIN="$ROOT/cmake/mingw-w64.cmake"

BUILT=()
FOUND=()
declare -A SECONDS_OF

# Unpacks the Debian source of $1 (Debian patches applied) into a fresh
# build folder and echoes its path. Downloads are kept in sources/.
unpack() {
  local name=$1 version=${VERSION[$1]}
  local work="$SET/build/$name"
  rm -rf "$work"
  mkdir -p "$work"
  (cd "$CACHE/sources" &&
    if ! ls "${name}_${version#*:}.dsc" >/dev/null 2>&1; then
      apt-get source -qq --download-only "$name=$version" >/dev/null 2>"$work/download.log" ||
        { cat "$work/download.log" >&2; exit 1; }
    fi) || die "apt-get source $name=$version failed"
  dpkg-source --no-check -x "$CACHE/sources/${name}_${version#*:}.dsc" "$work/src" >"$work/unpack.log" 2>&1 ||
    { cat "$work/unpack.log" >&2; die "dpkg-source -x $name failed"; }
  echo "$work"
}

# Runs one package's recipe (a function named build_<name>) unless its
# stamp is there. Output goes to build/<name>/build.log, shown on failure.
package() {
  local name=$1 fn="build_${1//-/_}"
  local stamp="$STAMPS/$name"
  if [ -f "$stamp" ]; then
    FOUND+=("$name")
    return
  fi
  local t0 work
  t0=$(date +%s)
  log "building $name ${VERSION[$name]}"
  work=$(unpack "$name")
  # In the background so that set -e holds inside the recipe.
  (set -e; cd "$work/src"; "$fn" "$work") >"$work/build.log" 2>&1 &
  if ! wait $!; then
    tail -40 "$work/build.log" >&2
    die "$name failed; full log: $work/build.log"
  fi
  SECONDS_OF[$name]=$(($(date +%s) - t0))
  echo "${VERSION[$name]} $(date -u +%FT%TZ) ${SECONDS_OF[$name]}s" >"$stamp"
  rm -rf "$work/src"
  BUILT+=("$name")
}

# --- recipes ---------------------------------------------------------------

build_curl() {
  ./configure --host=$HOST --prefix="$PREFIX" CC=$CC_W CFLAGS="$COMMON_CFLAGS" \
    --with-schannel --without-zlib --disable-ldap --disable-ldaps --enable-static --disable-shared \
    --without-libpsl --without-brotli --without-zstd --without-libidn2 --without-nghttp2 --without-nghttp3 \
    --without-ngtcp2 --without-libssh2 --without-librtmp --without-libgsasl --without-ca-bundle \
    --without-ca-path --disable-manual --disable-docs
  make -j"$JOBS" -C lib
  make -C lib install
  make -C include install
  make install-pkgconfigDATA
}

build_libarchive() {
  # The update engine reads tar.gz and zip, the toolchain installer zip:
  # zlib only (deflate and gzip), no other filter, no crypto library
  # beyond Windows' own.
  cmake -S . -B _b -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DTAVREL_WINDOWS_PREFIX="$PREFIX" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_INSTALL=ON \
    -DENABLE_ZLIB=ON -DENABLE_BZip2=OFF -DENABLE_LZMA=OFF -DENABLE_LZ4=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_LZO=OFF -DENABLE_LIBB2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF \
    -DENABLE_LIBGCC=OFF -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=ON \
    -DENABLE_ICONV=OFF -DPOSIX_REGEX_LIB=NONE -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_WERROR=OFF \
    -DZLIB_ROOT=/usr/$HOST -DZLIB_LIBRARY=/usr/$HOST/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$HOST/include \
    -DZLIB_WINAPI=OFF -DZLIB_DLL=OFF
  cmake --build _b -j "$JOBS" --target archive_static
  # The install rule wants the DLL too: the static library, its two
  # headers and a pkg-config file are installed by hand.
  install -d "$PREFIX/include" "$PREFIX/lib/pkgconfig"
  install -m 0644 libarchive/archive.h libarchive/archive_entry.h "$PREFIX/include/"
  install -m 0644 _b/libarchive/libarchive_static.a "$PREFIX/lib/libarchive.a"
  local v=${VERSION[libarchive]#*:}
  cat >"$PREFIX/lib/pkgconfig/libarchive.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libarchive
Description: library that can create and read several streaming archive formats
Version: ${v%%-*}
Cflags: -I\${includedir} -DLIBARCHIVE_STATIC
Libs: -L\${libdir} -larchive
Libs.private: -lz -lbcrypt
Requires.private: zlib
EOF
}

build_googletest() {
  cmake -S . -B _b -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DTAVREL_WINDOWS_PREFIX="$PREFIX" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
  cmake --build _b -j "$JOBS"
  cmake --install _b
}

build_x264() {
  CC=$CC_W ./configure --host=$HOST --cross-prefix=$HOST- --prefix="$PREFIX" \
    --enable-static --disable-cli --disable-opencl --disable-lavf --disable-swscale --disable-ffms --disable-gpac \
    --disable-lsmash --enable-strip
  make -j"$JOBS"
  make install-lib-static
}

build_freetype() {
  [ -x ./configure ] || sh autogen.sh
  ./configure --host=$HOST --prefix="$PREFIX" CC=$CC_W CFLAGS="$COMMON_CFLAGS" \
    --enable-static --disable-shared --with-zlib=yes --with-bzip2=no --with-png=no --with-harfbuzz=no \
    --with-brotli=no
  make -j"$JOBS"
  make install
}

build_fribidi() {
  meson setup _b --cross-file "$MESON_CROSS" --prefix="$PREFIX" --libdir=lib --buildtype=release \
    --default-library=static -Ddocs=false
  ninja -C _b -j "$JOBS"
  ninja -C _b install
  # Static use on Windows: the header must not declare dllimport.
  grep -q FRIBIDI_LIB_STATIC "$PREFIX/lib/pkgconfig/fribidi.pc" ||
    sed -i 's/^Cflags: \(.*\)$/Cflags: \1 -DFRIBIDI_LIB_STATIC/' "$PREFIX/lib/pkgconfig/fribidi.pc"
}

build_harfbuzz() {
  # MinGW's assembler runs out of sections on harfbuzz's big objects
  # without -mbig-obj ("too many sections").
  meson setup _b --cross-file "$MESON_CROSS" --prefix="$PREFIX" --libdir=lib --buildtype=release \
    --default-library=static -Dcpp_args=-Wa,-mbig-obj -Dc_args=-Wa,-mbig-obj \
    -Dfreetype=enabled -Dglib=disabled -Dgobject=disabled -Dcairo=disabled -Dchafa=disabled -Dicu=disabled \
    -Dgraphite=disabled -Dgraphite2=disabled -Dgdi=disabled -Ddirectwrite=disabled -Dcoretext=disabled \
    -Dtests=disabled -Dintrospection=disabled -Ddocs=disabled -Dbenchmark=disabled -Dicu_builtin=false \
    -Dexperimental_api=false
  ninja -C _b -j "$JOBS"
  ninja -C _b install
}

build_libass() {
  [ -x ./configure ] || autoreconf -fi
  ./configure --host=$HOST --prefix="$PREFIX" CC=$CC_W CFLAGS="$COMMON_CFLAGS -DFRIBIDI_LIB_STATIC" \
    LDFLAGS="$COMMON_LDFLAGS" --enable-static --disable-shared --disable-fontconfig \
    --disable-require-system-font-provider --disable-libunibreak
  make -j"$JOBS"
  make install
}

# ffmpeg and ffprobe with what the program's command lines and its tests
# use (media/probe.cpp, media/render.cpp, render/*): libx264 and the
# native AAC, MJPEG and PNG encoders; the blurred-fill graph's filters and
# the ass filter; MP4/MOV, NUT, WAV and image muxers; demuxers of common
# inputs; file and pipe protocols; lavfi for generated test inputs.
# shellcheck disable=SC2054  # the commas separate components within one option
FFMPEG_COMPONENTS=(
  --enable-protocol=file,pipe
  --enable-indev=lavfi
  --enable-demuxer=mov,matroska,avi,mpegts,wav,mp3,aac,flac,ogg,image2,image2pipe,image_png_pipe,image_jpeg_pipe,image_webp_pipe,image_bmp_pipe,gif,nut,mjpeg,h264,hevc,m4v,rawvideo,ac3
  --enable-decoder=h264,hevc,mpeg4,mpeg2video,mpeg1video,vp8,vp9,mjpeg,png,gif,webp,bmp,rawvideo,aac,aac_latm,mp3,mp3float,mp2,flac,vorbis,opus,alac,ac3,eac3,pcm_s16le,pcm_s16be,pcm_s24le,pcm_s32le,pcm_f32le,pcm_u8,ass,ssa,subrip,mov_text
  --enable-parser=h264,hevc,aac,aac_latm,mpegaudio,flac,vorbis,opus,vp8,vp9,mjpeg,png,gif,webp,bmp,mpeg4video,mpegvideo,ac3
  --enable-bsf=aac_adtstoasc,h264_mp4toannexb,hevc_mp4toannexb,extract_extradata,vp9_superframe,null
  --enable-encoder=libx264,aac,mjpeg,png,gif,rawvideo,pcm_s16le,wrapped_avframe
  --enable-muxer=mp4,mov,ipod,nut,wav,image2,image2pipe,mjpeg,null,rawvideo,adts,matroska,webm
  --enable-filter=split,asplit,scale,crop,boxblur,overlay,ass,null,anull,format,aformat,aresample,setsar,setdar,pad,fps,trim,atrim,setpts,asetpts,copy,vflip,hflip,transpose,testsrc,testsrc2,color,sine,anullsrc,nullsrc,concat,palettegen,paletteuse,volume,amix,apad,tpad
)

build_ffmpeg() {
  ./configure --prefix="$PREFIX" --target-os=mingw32 --arch=x86_64 --cross-prefix=$HOST- \
    --cc=$CC_W --cxx=$CXX_W --pkg-config=pkg-config --pkg-config-flags=--static \
    --enable-gpl --enable-static --disable-shared --disable-autodetect --disable-network \
    --disable-everything --disable-doc --disable-debug --disable-ffplay --enable-ffmpeg --enable-ffprobe \
    --enable-w32threads --enable-zlib --enable-libx264 --enable-libass --enable-libfreetype \
    --enable-swscale --enable-swresample --enable-avfilter \
    "${FFMPEG_COMPONENTS[@]}" \
    --extra-cflags="$COMMON_CFLAGS -DFRIBIDI_LIB_STATIC" --extra-ldflags="$COMMON_LDFLAGS -static" \
    --extra-libs="-lstdc++ -lgdi32 -ldwrite -lrpcrt4"
  make -j"$JOBS"
  install -d "$PREFIX/bin"
  install -m 0755 ffmpeg.exe ffprobe.exe "$PREFIX/bin/"
  $HOST-strip "$PREFIX/bin/ffmpeg.exe" "$PREFIX/bin/ffprobe.exe"
}

# The header-only libraries: only these under one include folder, so a
# cross build never sees /usr/include as a whole.
header_only() {
  local h
  for h in /usr/include/fmt /usr/include/nlohmann /usr/include/boost; do
    [ -d "$h" ] || die "$h missing (libfmt-dev, nlohmann-json3-dev, libboost-dev)"
    ln -sfn "$h" "$HEADERS/$(basename "$h")"
  done
  httplib_header
}

# The test suites' loopback servers use cpp-httplib. Debian's -dev package
# holds the split header of its compiled library; the source package holds
# the header-only form, kept per version in headers/ (it builds nothing, so
# it is not part of the set's key) and linked into the folder.
httplib_header() {
  local v dir work
  v=$(src_version cpp-httplib)
  [ -n "$v" ] || die "no source package cpp-httplib"
  dir="$CACHE/headers/cpp-httplib-${v#*:}"
  if [ ! -f "$dir/httplib.h" ]; then
    VERSION[cpp-httplib]=$v
    work=$(unpack cpp-httplib)
    grep -q "inline bool Server::listen_internal\|bool Server::listen_internal" "$work/src/httplib.h" ||
      die "cpp-httplib $v: httplib.h is not the header-only form"
    mkdir -p "$dir.new"
    cp "$work/src/httplib.h" "$dir.new/httplib.h"
    rm -rf "$dir" "$work" && mv "$dir.new" "$dir"
  fi
  ln -sfn "$dir/httplib.h" "$HEADERS/httplib.h"
}

# CMake package files for the static libraries, so that the program's
# find_package calls (CURL, LibArchive, fmt, nlohmann_json; GTest installs
# its own) find the cross-built forms with what static linking on Windows
# needs (defines, system libraries). cmake/mingw-w64.cmake prefers config
# packages, so these win over CMake's Find modules. Rewritten only when
# they differ, so a complete cache stays untouched.
put() { # put FILE: content on stdin
  local tmp
  tmp=$(mktemp)
  cat >"$tmp"
  mkdir -p "$(dirname "$1")"
  if cmp -s "$tmp" "$1"; then rm -f "$tmp"; else mv -f "$tmp" "$1"; chmod 0644 "$1"; fi
}
cmake_configs() {
  local v
  v=${VERSION[curl]#*:}
  put "$PREFIX/lib/cmake/CURL/CURLConfig.cmake" <<EOF
# libcurl ${VERSION[curl]}, static, Schannel (scripts/windows-deps.sh).
get_filename_component(_curl_prefix "\${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET CURL::libcurl)
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "\${_curl_prefix}/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "\${_curl_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS "CURL_STATICLIB"
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;secur32;advapi32;iphlpapi")
endif()
set(CURL_VERSION "${v%%-*}")
set(CURL_FOUND TRUE)
EOF
  put "$PREFIX/lib/cmake/CURL/CURLConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION "${v%%-*}")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
EOF
  v=${VERSION[libarchive]#*:}
  put "$PREFIX/lib/cmake/LibArchive/LibArchiveConfig.cmake" <<EOF
# libarchive ${VERSION[libarchive]}, static, zlib only (scripts/windows-deps.sh).
get_filename_component(_la_prefix "\${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET LibArchive::LibArchive)
  add_library(LibArchive::LibArchive STATIC IMPORTED)
  set_target_properties(LibArchive::LibArchive PROPERTIES
    IMPORTED_LOCATION "\${_la_prefix}/lib/libarchive.a"
    INTERFACE_INCLUDE_DIRECTORIES "\${_la_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS "LIBARCHIVE_STATIC"
    INTERFACE_LINK_LIBRARIES "/usr/$HOST/lib/libz.a;bcrypt")
endif()
set(LibArchive_VERSION "${v%%-*}")
set(LibArchive_INCLUDE_DIRS "\${_la_prefix}/include")
set(LibArchive_LIBRARIES LibArchive::LibArchive)
set(LibArchive_FOUND TRUE)
EOF
  put "$PREFIX/lib/cmake/fmt/fmt-config.cmake" <<EOF
# fmt $(dpkg-query -W -f='${Version}' libfmt-dev) from Debian's libfmt-dev, header-only.
if(NOT TARGET fmt::fmt-header-only)
  add_library(fmt::fmt-header-only INTERFACE IMPORTED)
  set_target_properties(fmt::fmt-header-only PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "$HEADERS"
    INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1")
endif()
if(NOT TARGET fmt::fmt)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES INTERFACE_LINK_LIBRARIES fmt::fmt-header-only)
endif()
set(fmt_FOUND TRUE)
EOF
  put "$PREFIX/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<EOF
# nlohmann-json $(dpkg-query -W -f='${Version}' nlohmann-json3-dev) from Debian's nlohmann-json3-dev.
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$HEADERS")
endif()
set(nlohmann_json_FOUND TRUE)
EOF
}

for s in "${SOURCES[@]}"; do package "$s"; done
header_only
cmake_configs
manifest >"$SET/manifest.txt"
rm -rf "$SET/build"
ln -sfn "sets/$KEY" "$CACHE/current.new" && mv -Tf "$CACHE/current.new" "$CACHE/current"

# --- summary ---------------------------------------------------------------

elapsed=$(($(date +%s) - SCRIPT_START))
if [ "${#BUILT[@]}" -eq 0 ]; then
  echo "windows-deps: cache complete ($CACHE/current -> sets/$KEY, ${elapsed}s)"
  exit 0
fi
echo "windows-deps: set $KEY in $SET"
for s in "${SOURCES[@]}"; do
  if [ -n "${SECONDS_OF[$s]:-}" ]; then state="built in ${SECONDS_OF[$s]}s"; else state="in cache"; fi
  printf '  %-11s %-32s %s\n' "$s" "${VERSION[$s]}" "$state"
done
sizes() { local f; for f in "$@"; do [ -e "$f" ] && printf '%s %s, ' "$(basename "$f")" "$(du -h "$f" | cut -f1)"; done; }
echo "  sizes: $(sizes "$PREFIX"/lib/libcurl.a "$PREFIX"/lib/libarchive.a "$PREFIX"/lib/libgtest.a \
  "$PREFIX"/lib/libx264.a "$PREFIX"/lib/libass.a "$PREFIX"/bin/ffmpeg.exe "$PREFIX"/bin/ffprobe.exe)prefix $(du -sh "$PREFIX" | cut -f1)"
echo "  time: ${elapsed}s with $JOBS jobs"
