#!/usr/bin/env bash
# The Slurm job array for real: a single-node cluster (munged, slurmctld,
# slurmd) configured in a temporary folder on free ports with a munge key
# made here, the reference service with one user, three generated spoken
# videos, `sbatch --wait` on the array, and the three project folders
# checked. Everything started here is stopped on the way out.
#
#   slurm_test.sh TAVREL TAVREL_SERVICE SBATCH_SCRIPT
#
# Exits 77 (skipped, with the reason) where a cluster cannot start here.
set -euo pipefail

tavrel=$(realpath "$1") service=$(realpath "$2") script=$(realpath "$3")
skip() { echo "SKIPPED: $*"; exit 77; }

for tool in espeak-ng sox ffmpeg; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/deps.sh installs it)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-slurm.XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  set +e
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

logs() {
  for f in "$work"/*.log "$work"/slurm-*.out; do
    [ -f "$f" ] && { echo "== $f"; tail -n 30 "$f"; }
  done
}
fail() { echo "FAILED: $*"; logs; exit 1; }

# A TCP port nobody listens on (from /proc/net/tcp*, no extra tools).
used_ports() { awk 'NR > 1 { split($2, a, ":"); print strtonum("0x" a[2]) }' /proc/net/tcp /proc/net/tcp6 2>/dev/null; }
# Below the kernel's ephemeral range, so that no outgoing connection of a
# test running beside this one can take it between this check and the bind.
free_port() {
  local p top
  top=$(awk '{ print $1 }' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$top" -gt 21000 ] 2>/dev/null || top=32768
  while :; do
    p=$(( 20000 + RANDOM % (top - 20000) ))
    used_ports | grep -qx "$p" || { echo "$p"; return; }
  done
}

# The reference service with one user, on loopback.
password="cluster test password"
printf '%s\n' "$password" | "$service" add-user --users "$work/users.json" --username alice 2>/dev/null
"$service" serve --users "$work/users.json" --listen 127.0.0.1 --port 0 --port-file "$work/service.port" \
  --tmp "$work" >"$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do [ -s "$work/service.port" ] && break; sleep 0.1; done
[ -s "$work/service.port" ] || fail "tavrel-service did not start"


# The login file as people keep it: written on Windows (CRLF), or a link to
# the real file kept elsewhere. The script runs directly as array task 1 on
# a list naming a missing video: status 1 means it signed in and then failed
# the video; 2 means no sign-in. A file others could read, and a FIFO, are
# refused at once with a message naming what is wrong.
mkdir -p "$work/login" "$work/run" "$work/home/.config"
chmod 700 "$work/login" "$work/run"
echo "missing.mp4" >"$work/missing.txt"
origin_line="origin=http://127.0.0.1:$(cat "$work/service.port")"
try_login() {  # FILE WANT_STATUS WANT_TEXT
  local st=0
  (cd "$work" && env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/run" \
    TMPDIR="$work" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" TAVREL_BIN="$tavrel" SLURM_ARRAY_TASK_ID=1 \
    TAVREL_LOGIN_FILE="$1" timeout 120 bash "$script" missing.txt "$work/login-out" >"$work/login.out" 2>&1) || st=$?
  [ "$st" -eq "$2" ] || { cat "$work/login.out"; fail "login file $1: status $st, expected $2"; }
  grep -qF -- "$3" "$work/login.out" || { cat "$work/login.out"; fail "login file $1: no \"$3\" in the output"; }
  grep -qF -- "$password" "$work/login.out" && fail "login file $1: the password appears in the output"
  return 0
}
printf '%s\r\nuser=alice\r\npassword=%s\r\n' "$origin_line" "$password" >"$work/login/crlf"
chmod 600 "$work/login/crlf"
try_login "$work/login/crlf" 1 "missing.mp4"
ln -s "$work/login/crlf" "$work/login/link"
try_login "$work/login/link" 1 "missing.mp4"
cp "$work/login/crlf" "$work/login/open"
chmod 644 "$work/login/open"
ln -s "$work/login/open" "$work/login/link-to-open"
try_login "$work/login/link-to-open" 2 "$work/login/open must belong to you and be readable only by you (chmod 600)"
mkfifo -m 600 "$work/login/fifo"
try_login "$work/login/fifo" 2 "$work/login/fifo must be a regular file"
echo "login files: CRLF and linked files sign in; open and FIFO files are refused"

for tool in munged slurmctld slurmd sbatch sinfo scontrol; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/deps.sh installs slurm-wlm and munge)"
done
[ "$(id -u)" -eq 0 ] || skip "slurmd needs root to start job steps (CI runs as root)"

# munge with a key made for this test, on a socket of its own.
mkdir -p "$work/munge"
chmod 700 "$work/munge"
dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$work/munge/munge.key"
socket="$work/munge/munge.socket"
munged --foreground --force --key-file="$work/munge/munge.key" --socket="$socket" \
  --pid-file="$work/munge/munged.pid" --seed-file="$work/munge/seed" --log-file="$work/munged.log" &
pids+=($!)
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || { logs; skip "munged did not start"; }

node=$(hostname -s)
cpus=$(nproc)
mkdir -p "$work/state" "$work/spool"
export SLURM_CONF="$work/slurm.conf"
cat >"$SLURM_CONF" <<CONF
ClusterName=tavreltest
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF

slurmctld -D -i -f "$SLURM_CONF" >"$work/slurmctld.out.log" 2>&1 &
pids+=($!)
slurmd -D -N "$node" -f "$SLURM_CONF" >"$work/slurmd.out.log" 2>&1 &
pids+=($!)
ready=""
for _ in $(seq 300); do
  state=$(sinfo -h -N -o %t 2>/dev/null | head -n 1 || true)
  case "$state" in idle*|mix*|alloc*) ready=1; break ;; esac
  sleep 0.2
done
[ -n "$ready" ] || { logs; skip "the single-node Slurm cluster did not come up here (node state: ${state:-none})"; }

# Three spoken videos and their list.
sentences=(
  "Good morning and welcome to the show. Today we talk about the weather and the news."
  "The city council has decided to open a new park near the river next to the school."
  "Please remember to take an umbrella when you leave the house this afternoon."
)
: >"$work/videos.txt"
for i in 0 1 2; do
  espeak-ng -v en-us -s 160 -w "$work/raw$i.wav" "${sentences[i]}"
  sox -R "$work/raw$i.wav" -r 16000 -c 1 -b 16 -e signed-integer "$work/speech$i.wav"
  ffmpeg -v error -f lavfi -i color=c=0x2040a0:size=180x320:rate=15 -i "$work/speech$i.wav" -shortest \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "$work/talk$i.mp4"
  echo "talk$i.mp4" >>"$work/videos.txt"   # relative to the submit folder
done

# The login file the array reads, private to its owner.
mkdir -p "$work/home/.config/tavrel" "$work/run"
chmod 700 "$work/run"
printf 'origin=http://127.0.0.1:%s\nuser=alice\npassword=%s\n' "$(cat "$work/service.port")" "$password" \
  >"$work/home/.config/tavrel/cluster-login"
chmod 600 "$work/home/.config/tavrel/cluster-login"

out="$work/out"
status=0
(
  cd "$work"
  env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/run" TMPDIR="$work" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" TAVREL_BIN="$tavrel" \
    sbatch --wait --quiet --array=1-3 --cpus-per-task=1 --output="$work/slurm-%A_%a.out" \
    "$script" videos.txt "$out" --target 4 --json
) || status=$?
[ "$status" -eq 0 ] || fail "sbatch --wait ended with status $status"

# Three folders, each with every clip rendered, and one summary per task.
for i in 0 1 2; do
  dir="$out/talk$i"
  [ -f "$dir/project.json" ] || fail "no project folder $dir"
  clips=$(grep -o '"status":"[a-z]*"' "$dir/clips.json" | wc -l)
  done=$(grep -o '"status":"done"' "$dir/clips.json" | wc -l)
  [ "$clips" -ge 1 ] && [ "$done" -eq "$clips" ] || fail "$dir: $done of $clips clips done"
  rendered=$(find "$dir/rendered" -name '*.mp4' | wc -l)
  [ "$rendered" -eq "$clips" ] || fail "$dir: $rendered rendered files for $clips clips"
  echo "talk$i: $clips clips rendered"
done
summaries=$(cat "$work"/slurm-*.out | grep -c '"event":"summary".*"exitStatus":0' || true)
[ "$summaries" -eq 3 ] || fail "expected three successful task summaries, found $summaries"
grep -q "$password" "$work"/slurm-*.out && fail "the password appears in a task's output"
echo "PASSED: three array tasks, three project folders"
