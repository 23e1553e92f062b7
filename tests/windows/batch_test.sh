#!/usr/bin/env bash
# The Windows program end to end under Wine: the Linux reference service on
# 127.0.0.1 over plain HTTP with one user, a short spoken video (espeak-ng,
# sox and the Linux ffmpeg) in a folder whose name holds spaces and
# non-ASCII letters, and
#
#   tavrel.exe batch --user alice --json --out DIR VIDEO   (password on stdin)
#
# with the Windows ffmpeg.exe and ffprobe.exe found on the Windows search
# path (their folders in WINEPATH).
# Checks: exit status 0, every output line a JSON event ending in the
# summary, the project folder named after the video, and every clip a file
# that ffprobe reads with a video and an audio stream.
#
#   batch_test.sh WINE_RUN TAVREL_EXE TAVREL_SERVICE FFMPEG_EXE FFPROBE_EXE
#
# Exits 77 (skipped, with the reason) when the Linux service or a tool that
# makes the video is missing.
set -euo pipefail

wine_run=$1 tavrel=$2 service=$3 ffmpeg_exe=$4 ffprobe_exe=$5
skip() { echo "SKIPPED: $*"; exit 77; }

[ -x "$service" ] || skip "no Linux reference service at $service: build the Linux tree first (make build), or point TAVREL_LINUX_BUILD_DIR at one"
for tool in espeak-ng sox ffmpeg ffprobe node; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/deps.sh installs it)"
done
for exe in "$ffmpeg_exe" "$ffprobe_exe"; do
  [ -f "$exe" ] || skip "no Windows $(basename "$exe") at $exe (scripts/windows-deps.sh builds it)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-windows-batch.XXXXXX")
service_pid=
cleanup() {
  set +e
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  for f in "$work"/service.log "$work"/batch.err "$work"/batch.out; do
    [ -f "$f" ] && { echo "== $f"; tail -n 40 "$f"; }
  done
  exit 1
}
# The Windows form of a Linux path: Wine's drive Z: is the Linux root.
winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }
# The program finds ffmpeg.exe and ffprobe.exe on its search path: under
# Wine, PATH plus the folders of WINEPATH.
search="$(winpath "$(dirname "$ffmpeg_exe")");$(winpath "$(dirname "$ffprobe_exe")")"

# The reference service with one user, on loopback.
password="wine batch password"
printf '%s\n' "$password" | "$service" add-user --users "$work/users.json" --username alice 2>/dev/null
"$service" serve --users "$work/users.json" --listen 127.0.0.1 --port 0 --port-file "$work/service.port" \
  --tmp "$work" >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 600); do [ -s "$work/service.port" ] && break; sleep 0.1; done
[ -s "$work/service.port" ] || fail "tavrel-service did not start"

# A spoken video in a folder with spaces and letters outside any one
# Windows code page (Latin, Cyrillic).
folder="$work/Видео og øvelse"
video="$folder/Møte i morgen.mp4"
mkdir -p "$folder"
espeak-ng -v en-us -s 160 -w "$work/raw.wav" \
  "Good morning and welcome to the show. Today we talk about the weather. It will be sunny in the morning and there may be rain in the afternoon."
sox -R "$work/raw.wav" -r 16000 -c 1 -b 16 -e signed-integer "$work/speech.wav"
ffmpeg -v error -f lavfi -i color=c=0x2040a0:size=180x320:rate=15 -i "$work/speech.wav" -shortest \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "$video"

out="$work/out dir"
st=0
(
  cd "$work"
  printf '%s\n' "$password" | env TAVREL_SERVICE_ORIGIN="http://127.0.0.1:$(cat "$work/service.port")" \
    WINEPATH="$search" timeout 600 "$wine_run" "$tavrel" batch --user alice --json --target 4 \
    --out "$(winpath "$out")" "$(winpath "$video")" >"$work/batch.out" 2>"$work/batch.err"
) || st=$?
[ "$st" -eq 0 ] || fail "tavrel.exe batch exited with status $st"
grep -qF -- "$password" "$work/batch.out" "$work/batch.err" && fail "the password appears in the output"

# Every line a JSON event; the summary last: one video, it succeeded, every
# clip rendered. The folder of the video's done event, in Linux form.
dir=$(node - "$work/batch.out" "$(winpath "$video")" <<'EOF'
const fs = require("fs");
const [file, video] = process.argv.slice(2);
const lines = fs.readFileSync(file, "utf8").split(/\r?\n/).filter((l) => l !== "");
const die = (m) => { console.error(m); process.exit(1); };
const events = lines.map((l) => { try { return JSON.parse(l); } catch { die("not JSON: " + l); } });
for (const e of events) if (typeof e.event !== "string") die("no event name: " + JSON.stringify(e));
const sum = events[events.length - 1];
if (sum.event !== "summary") die("the last line is not the summary");
if (sum.videos !== 1 || sum.succeeded !== 1 || sum.failed !== 0 || sum.exitStatus !== 0) die("summary: " + JSON.stringify(sum));
if (!(sum.clips >= 1) || sum.rendered !== sum.clips) die("not every clip rendered: " + JSON.stringify(sum));
const done = events.filter((e) => e.event === "videoDone");
if (done.length !== 1 || !done[0].ok) die("videoDone: " + JSON.stringify(done));
if (done[0].video !== video) die("videoDone names " + done[0].video + ", not " + video);
const clips = events.filter((e) => e.event === "clip" && e.status === "done");
if (clips.length !== sum.clips) die(clips.length + " clip done events for " + sum.clips + " clips");
const d = done[0].dir;
if (!/^Z:[\\/]/.test(d)) die("not a Windows path on drive Z: " + d);
process.stdout.write(d.slice(2).replace(/\\/g, "/"));
EOF
) || fail "the JSON output is not what a successful run prints"

[ "$(basename "$dir")" = "Møte i morgen" ] || fail "project folder $dir is not named after the video"
[ "$(dirname "$dir")" = "$out" ] || fail "project folder $dir is not in $out"
[ -f "$dir/project.json" ] || fail "no project.json in $dir"

# Every clip of the project: a file ffprobe reads, with video and audio.
mapfile -t clips < <(node -e '
  const clips = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  for (const c of clips) console.log(c.status + "\t" + c.outputPath);' "$dir/clips.json")
[ "${#clips[@]}" -ge 1 ] || fail "no clips in $dir/clips.json"
for line in "${clips[@]}"; do
  status=${line%%$'\t'*} path=${line#*$'\t'}
  [ "$status" = done ] || fail "clip $path: status $status"
  case "$path" in Z:*) path=${path:2}; path=${path//\\//} ;; esac
  [ -s "$path" ] || fail "clip $path is missing"
  streams=$(ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "$path" | sort -u | tr '\n' ' ')
  [ "$streams" = "audio video " ] || fail "clip $path: streams \"$streams\", not audio and video"
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$path")
  awk -v d="$duration" 'BEGIN { exit !(d > 0.5) }' || fail "clip $path lasts $duration s"
done
echo "batch under Wine: ${#clips[@]} clip(s) rendered and playable from \"$video\""
