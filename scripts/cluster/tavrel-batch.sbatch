#!/usr/bin/env bash
# A Slurm job array of `tavrel batch`: array task i takes line i of a list
# file (one video path per line) and makes its project folder under OUT,
# which must be on storage every node shares.
#
#   sbatch --array=1-$(wc -l < videos.txt) scripts/cluster/tavrel-batch.sbatch \
#     videos.txt /shared/clips [tavrel batch options…]
#
# The service origin and the login come from the environment or from a
# file readable only by you (TAVREL_LOGIN_FILE, default
# ~/.config/tavrel/cluster-login), with lines
#   origin=https://speech.example.com
#   user=ann
#   password=…
# TAVREL_SERVICE_ORIGIN, TAVREL_USER and TAVREL_PASSWORD override the file.
# Without a user name the login stored by the window on that node is used.
# TAVREL_BIN names the program (default: tavrel on the search path).
# The password reaches tavrel on its standard input, never as an argument.
#
# Each task exits with tavrel's status (0 every clip rendered, 1 failed,
# 2 no sign-in or no FFmpeg, 143 stopped by Slurm: the folder is saved and
# `tavrel render DIR` resumes it), so `sbatch --wait` ends non-zero when
# any video failed.
#SBATCH --job-name=tavrel-batch
#SBATCH --cpus-per-task=4
#SBATCH --output=tavrel-batch-%A_%a.out
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: sbatch --array=1-N $0 LIST OUT [tavrel batch options…]" >&2
  exit 2
fi
list=$1
out=$2
shift 2
task=${SLURM_ARRAY_TASK_ID:-}
if [ -z "$task" ]; then
  echo "tavrel-batch: not an array task; submit with sbatch --array=1-N" >&2
  exit 2
fi
video=$(sed -n "${task}p" "$list")
if [ -z "$video" ]; then
  echo "tavrel-batch: $list has no line $task" >&2
  exit 2
fi

login=${TAVREL_LOGIN_FILE:-${XDG_CONFIG_HOME:-$HOME/.config}/tavrel/cluster-login}
origin="" user="" password=""
# A link is followed to the file it names (a login kept elsewhere); that
# file must be a regular file of yours that nobody else can read.
if [ -e "$login" ] || [ -L "$login" ]; then
  real=$(readlink -f -- "$login" || true)
  if [ -z "$real" ] || [ ! -f "$real" ]; then
    echo "tavrel-batch: ${real:-$login} must be a regular file (the login file, with origin=, user= and password= lines)" >&2
    exit 2
  fi
  if [ "$(stat -c %u -- "$real")" != "$(id -u)" ] || [ "$(( 0$(stat -c %a -- "$real") & 077 ))" -ne 0 ]; then
    echo "tavrel-batch: $real must belong to you and be readable only by you (chmod 600)" >&2
    exit 2
  fi
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%$'\r'}  # a file written on Windows
    case "$line" in
      origin=*) origin=${line#origin=} ;;
      user=*) user=${line#user=} ;;
      password=*) password=${line#password=} ;;
    esac
  done <"$real"
fi
origin=${TAVREL_SERVICE_ORIGIN:-$origin}
user=${TAVREL_USER:-$user}
password=${TAVREL_PASSWORD:-$password}
unset TAVREL_PASSWORD
# The origin is honoured by development builds; release builds use the
# one they were built with.
if [ -n "$origin" ]; then export TAVREL_SERVICE_ORIGIN="$origin"; fi

tavrel=${TAVREL_BIN:-tavrel}
echo "tavrel-batch: task $task of job ${SLURM_ARRAY_JOB_ID:-?} on $(hostname): $video" >&2
status=0
if [ -n "$user" ]; then
  printf '%s\n' "$password" | "$tavrel" batch --user "$user" "$@" --out "$out" -- "$video" || status=$?
else
  "$tavrel" batch "$@" --out "$out" -- "$video" </dev/null || status=$?
fi
exit "$status"
