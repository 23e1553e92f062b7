#!/usr/bin/env bash
# End-to-end check of the Windows toolchain and the cross-built libraries,
# all under Wine:
#   1. the smoke program (cmake/windows-smoke, built with cmake/mingw-w64.cmake
#      and run by CTest through scripts/wine-run.sh): curl_version() names
#      Schannel; a GET from a loopback HTTP server; a zip read with
#      libarchive; one GoogleTest test;
#   2. ffmpeg.exe renders a 2 s 720x1280 H.264/AAC MP4 from lavfi inputs
#      through the blurred-fill graph and burns an ASS subtitle from a
#      fonts folder; the burned pixels are compared against the same render
#      without the subtitle (Linux ffmpeg decodes both);
#   3. ffprobe.exe's JSON, and ffmpeg.exe's -progress output, read through
#      an anonymous Windows pipe (CreateProcessW) by the smoke program;
#   4. objdump -p: the executables import system DLLs only.
# Folder: TAVREL_SMOKE_DIR, by default build-windows-smoke in the work tree.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${TAVREL_SMOKE_DIR:-$ROOT/build-windows-smoke}
JOBS=${JOBS:-4}
HOST=x86_64-w64-mingw32
WINE_RUN="$ROOT/scripts/wine-run.sh"

bash "$ROOT/scripts/windows-deps.sh"
CACHE=${TAVREL_WINDOWS_CACHE:-/var/cache/tavrel-windows}
PREFIX=$(readlink -f "$CACHE/current/prefix")
FFMPEG="$PREFIX/bin/ffmpeg.exe"
FFPROBE="$PREFIX/bin/ffprobe.exe"

mkdir -p "$OUT/data"
DATA="$OUT/data"
export TAVREL_WINEPREFIX="$OUT/wine"
step() { printf '\n== %s\n' "$*"; }
fail() { echo "windows-smoke: FAIL: $*" >&2; exit 1; }

# --- 1. the smoke program ---------------------------------------------------

step "loopback server and zip"
mkdir -p "$DATA/www"
BODY="smoke-$$-body"
printf '%s' "$BODY" >"$DATA/www/hello.txt"
python3 - "$DATA/hello.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("hello.txt", "hello, zip!!")
PY
python3 -u -m http.server --bind 127.0.0.1 --directory "$DATA/www" 0 >"$DATA/http.log" 2>&1 &
HTTP_PID=$!
trap 'kill $HTTP_PID 2>/dev/null || true' EXIT
PORT=
for _ in $(seq 50); do
  PORT=$(sed -n 's/.*port \([0-9][0-9]*\).*/\1/p' "$DATA/http.log" | head -1)
  [ -n "$PORT" ] && break
  sleep 0.1
done
[ -n "$PORT" ] || fail "the loopback server did not start: $(cat "$DATA/http.log")"
echo "http://127.0.0.1:$PORT/hello.txt"

step "build cmake/windows-smoke with cmake/mingw-w64.cmake"
cmake -S "$ROOT/cmake/windows-smoke" -B "$OUT/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DSMOKE_URL="http://127.0.0.1:$PORT/hello.txt" -DSMOKE_URL_BODY="$BODY" -DSMOKE_ZIP="Z:$DATA/hello.zip" >/dev/null
cmake --build "$OUT/build" -j "$JOBS"
SMOKE="$OUT/build/windows_smoke.exe"
file "$SMOKE" "$OUT/build/windows_smoke_gtest.exe"

step "CTest under Wine (the cross-compiling emulator)"
export TAVREL_WINEPREFIX="$OUT/build/wine"
(cd "$OUT/build" && ctest --output-on-failure -V 2>&1 | grep -E '^[0-9]+: (\{"curl"|status|hello|\[ +(OK|PASSED|RUN) )|tests passed|Test +#' ) ||
  fail "ctest under Wine"
(cd "$OUT/build" && ctest --output-on-failure >/dev/null) || fail "ctest under Wine"

# --- 2. ffmpeg.exe: blurred fill, overlay, burned subtitle ------------------

step "ffmpeg.exe under Wine: 2 s 720x1280 H.264/AAC with boxblur+overlay and ass"
mkdir -p "$DATA/fonts"
FONT=$(ls /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf 2>/dev/null | head -1)
[ -n "$FONT" ] || fail "no DejaVu font (apt-get install fonts-dejavu-core)"
cp "$FONT" "$DATA/fonts/"
cat >"$DATA/sub.ass" <<'ASS'
[Script Info]
ScriptType: v4.00+
PlayResX: 720
PlayResY: 1280

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Default,DejaVu Sans,110,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,1,0,0,0,100,100,0,0,1,6,0,5,20,20,20,1

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:00.00,0:00:02.00,Default,,0,0,0,,SMOKE
ASS
render() { # render OUT LAST-FILTER
  local graph="[0:v]split=2[bg][fg];[bg]scale=720:1280:force_original_aspect_ratio=increase,crop=720:1280,boxblur=33:2[bgv];[fg]scale=720:1280:force_original_aspect_ratio=decrease[fgs];[bgv][fgs]overlay=(W-w)/2:(H-h)/2[base];[base]$2[vout]"
  (cd "$DATA" && "$WINE_RUN" "$FFMPEG" -v error -y -f lavfi -i testsrc2=size=852x480:rate=25:duration=2 \
    -f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -filter_complex "$graph" -map '[vout]' -map 1:a \
    -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p -c:a aac -b:a 192k -movflags +faststart "$1")
}
t0=$(date +%s.%N)
render with-sub.mp4 "ass=filename=sub.ass:fontsdir=fonts" || fail "ffmpeg.exe render with the subtitle"
t1=$(date +%s.%N)
render no-sub.mp4 "null" || fail "ffmpeg.exe render without the subtitle"
render no-fontsdir.mp4 "ass=filename=sub.ass" || echo "(render without fontsdir failed: see above)"
awk -v a="$t0" -v b="$t1" 'BEGIN { printf "render under Wine: %.1fs\n", b - a }'
ls -l "$DATA"/with-sub.mp4 "$DATA"/no-sub.mp4

step "burned pixels (Linux ffmpeg decodes the frame at 1 s)"
frame() { ffmpeg -v error -ss 1 -i "$DATA/$1" -frames:v 1 -f rawvideo -pix_fmt gray -y "$DATA/$1.gray"; }
frame with-sub.mp4
frame no-sub.mp4
[ -f "$DATA/no-fontsdir.mp4" ] && frame no-fontsdir.mp4
python3 - "$DATA" <<'PY'
import os, sys
d = sys.argv[1]
W, H = 720, 1280
def load(n): return open(os.path.join(d, n + ".gray"), "rb").read()
def diff(a, b, y0, y1):
    return sum(1 for y in range(y0, y1) for x in range(W) if abs(a[y*W+x] - b[y*W+x]) > 64)
base = load("no-sub.mp4")
sub = load("with-sub.mp4")
band, rest = diff(sub, base, 540, 740), diff(sub, base, 0, 500) + diff(sub, base, 780, H)
print(f"with fontsdir: {band} pixels changed in the subtitle band, {rest} elsewhere")
ok = band > 3000 and rest < band // 20
if os.path.exists(os.path.join(d, "no-fontsdir.mp4.gray")):
    nf = load("no-fontsdir.mp4")
    print(f"without fontsdir (DirectWrite under Wine only): {diff(nf, base, 540, 740)} pixels changed in the band")
sys.exit(0 if ok else 1)
PY
[ $? = 0 ] || fail "the subtitle is not burned into the frame"

# --- 3. ffprobe.exe and ffmpeg.exe through a Windows pipe --------------------

step "ffprobe.exe JSON through a Windows pipe (CreateProcessW)"
export TAVREL_WINEPREFIX="$OUT/wine"
(cd "$DATA" && "$WINE_RUN" "$SMOKE" pipe "$FFPROBE" -v error -print_format json -show_format -show_streams with-sub.mp4) \
  >"$DATA/probe.json" || fail "ffprobe.exe through the pipe"
python3 - "$DATA/probe.json" <<'PY'
import json, sys
p = json.load(open(sys.argv[1]))
v = [s for s in p["streams"] if s["codec_type"] == "video"][0]
a = [s for s in p["streams"] if s["codec_type"] == "audio"][0]
dur = float(p["format"]["duration"])
print(f"{p['format']['format_name']}: {v['codec_name']} {v['width']}x{v['height']} {v['pix_fmt']}, {a['codec_name']} {a['sample_rate']} Hz, {dur:.2f}s")
assert (v["codec_name"], v["width"], v["height"], a["codec_name"]) == ("h264", 720, 1280, "aac"), p
assert 1.9 < dur < 2.2, dur
PY
step "ffmpeg.exe -progress pipe:1 through a Windows pipe"
(cd "$DATA" && "$WINE_RUN" "$SMOKE" pipe "$FFMPEG" -v error -i with-sub.mp4 -f null -progress pipe:1 -nostats -) \
  >"$DATA/progress.txt" || fail "ffmpeg.exe -progress through the pipe"
grep -c '^progress=' "$DATA/progress.txt" | sed 's/^/progress blocks: /'
grep -q '^progress=end' "$DATA/progress.txt" || fail "no progress=end through the pipe"

# --- 4. imports --------------------------------------------------------------

step "imported DLLs (objdump -p)"
SYSTEM_DLLS='^(kernel32|msvcrt|advapi32|bcrypt|crypt32|ws2_32|secur32|iphlpapi|shell32|user32|gdi32|dwrite|rpcrt4|ole32|oleaut32|shlwapi|normaliz|wldap32|userenv|ntdll)\.dll$'
for exe in "$SMOKE" "$OUT/build/windows_smoke_gtest.exe" "$FFMPEG" "$FFPROBE"; do
  dlls=$($HOST-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
  echo "$(basename "$exe"): $(echo $dlls)"
  bad=$(echo "$dlls" | tr 'A-Z' 'a-z' | grep -vE "$SYSTEM_DLLS" || true)
  [ -z "$bad" ] || fail "$(basename "$exe") imports non-system DLLs: $bad"
done

echo
echo "windows-smoke: all checks passed"
