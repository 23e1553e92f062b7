#!/usr/bin/env bash
# What a clean Windows needs of tavrel.exe: it is a PE32+ x86-64 program,
# imports no DLL outside Windows itself (the C++ runtime, threads, libcurl
# and zlib are linked in), and prints its version under Wine.
#
#   image_test.sh OBJDUMP WINE_RUN TAVREL_EXE VERSION
set -euo pipefail
objdump=$1 wine_run=$2 exe=$3 version=$4
fail() { echo "FAILED: $*"; exit 1; }

format=$("$objdump" -f "$exe" | sed -n 's/.*file format //p')
[ "$format" = pei-x86-64 ] || fail "$exe is \"$format\", not a PE32+ x86-64 program"

# The DLLs of Windows (and of Wine, which provides the same) that the
# program may import; any other would have to ship beside it.
system="advapi32 bcrypt comctl32 comdlg32 crypt32 dnsapi dwrite gdi32 iphlpapi kernel32 msvcrt mswsock ncrypt
  normaliz ntdll ole32 oleaut32 rpcrt4 secur32 shell32 shlwapi user32 userenv uuid version winhttp wininet winmm
  wldap32 ws2_32"
mapfile -t dlls < <("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | tr -d '\r')
[ "${#dlls[@]}" -gt 0 ] || fail "objdump lists no imported DLL of $exe"
for dll in "${dlls[@]}"; do
  name=${dll%.dll}
  case " $(echo $system) " in *" $name "*) ;; *) fail "$exe imports $dll, which is not part of Windows" ;; esac
done
echo "imports only system DLLs: ${dlls[*]}"

got=$("$wine_run" "$exe" --version </dev/null | tr -d '\r')
[ "$got" = "$version" ] || fail "tavrel.exe --version printed \"$got\", not \"$version\""
echo "tavrel.exe --version: $got"
