#!/usr/bin/env bash
# The layout's two rules, checked over src/ (README: Layout):
#  1. no file outside the platform room (src/os/) includes an operating-system
#     header (the C and C++ standard headers are not OS headers);
#  2. a room includes only the rooms listed for it below.
# Lists every offending line and fails if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# Room → the rooms it may include besides itself. Every room may include os.
declare -A may=(
  [os]=""
  [base]=""
  [net]="base"
  [model]="base"
  [store]="base model"
  [splitter]="base model"
  [media]="base model"
  [render]="base model media desktop"
  [desktop]="base"
  [toolchain]="base model media net"
  [speech]="base model net"
  [updates]="base net"
  [prefs]="base model desktop store"
  [bridge]="base net desktop"
  [shell]="base bridge"
  [app]="base net model store splitter media render desktop toolchain speech updates prefs bridge"
  [cli]="base net model store splitter media render desktop toolchain speech updates prefs bridge app"
  [main]="base net model store splitter media render desktop toolchain speech updates prefs bridge shell app cli"
)

# POSIX and Linux interfaces, and the Win32 ones of the Windows build.
os_headers='^[[:space:]]*#[[:space:]]*include[[:space:]]*<((unistd|fcntl|signal|dirent|dlfcn|pwd|grp|termios|poll|spawn|netdb|sched|syslog|utime|pthread|semaphore|glob|fnmatch|libgen|ifaddrs|mntent|utmp|wordexp|aio|mqueue|ucontext|execinfo|elf|link|features|windows|winsock2|ws2tcpip|shlobj|shellapi|knownfolders|wincred|bcrypt|io|direct|process|tlhelp32|psapi|userenv|aclapi|sddl|winternl|ntstatus)\.h|(sys|linux|netinet|arpa|net|asm|bits)/[^>]*)>'

failed=0
while IFS= read -r -d '' file; do
  room=${file#src/}
  room=${room%%/*}
  if [ -z "${may[$room]+set}" ]; then
    echo "$file: src/$room/ is not a room of the layout (add it to scripts/check-layout.sh and the README)"
    failed=1
    continue
  fi
  if [ "$room" != os ]; then
    while IFS= read -r hit; do
      echo "$file:$hit: an OS header outside src/os/"
      failed=1
    done < <(grep -nEi "$os_headers" "$file" | cut -d: -f1)
  fi
  while IFS=: read -r line dep; do
    [ "$dep" = "$room" ] || [ "$dep" = os ] && continue
    case " ${may[$room]} " in *" $dep "*) ;; *)
      echo "$file:$line: $room/ may not include $dep/"
      failed=1 ;;
    esac
  done < <(grep -noE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' "$file" | sed -E 's/^([0-9]+):.*"([a-z_]+)\/$/\1:\2/')
done < <(find src -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 | sort -z)

[ "$failed" = 0 ] && echo "layout: every room keeps to its includes; no OS header outside src/os/"
exit "$failed"
