# CMake toolchain file for Windows x86-64 with Debian's MinGW-w64 (posix
# threads, g++ 12). Usage:
#
#   bash scripts/windows-deps.sh
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# Libraries are looked for only in the cross-built prefix that
# scripts/windows-deps.sh makes (TAVREL_WINDOWS_PREFIX, by default
# ${TAVREL_WINDOWS_CACHE:-/var/cache/tavrel-windows}/current/prefix) and in
# Debian's MinGW-w64 sysroot; header-only libraries come from
# TAVREL_WINDOWS_HEADERS, a folder that holds only them. Executables are
# linked statically (libstdc++, libgcc, winpthread), so one .exe runs on a
# clean Windows; CTest runs them under Wine through scripts/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TAVREL_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TAVREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVREL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TAVREL_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TAVREL_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${TAVREL_MINGW_TRIPLE}-objdump CACHE FILEPATH "")
set(CMAKE_STRIP ${TAVREL_MINGW_TRIPLE}-strip CACHE FILEPATH "")

if(NOT TAVREL_WINDOWS_PREFIX)
  if(DEFINED ENV{TAVREL_WINDOWS_PREFIX})
    set(TAVREL_WINDOWS_PREFIX "$ENV{TAVREL_WINDOWS_PREFIX}")
  elseif(DEFINED ENV{TAVREL_WINDOWS_CACHE})
    set(TAVREL_WINDOWS_PREFIX "$ENV{TAVREL_WINDOWS_CACHE}/current/prefix")
  else()
    set(TAVREL_WINDOWS_PREFIX "/var/cache/tavrel-windows/current/prefix")
  endif()
endif()
get_filename_component(TAVREL_WINDOWS_PREFIX "${TAVREL_WINDOWS_PREFIX}" REALPATH)
set(TAVREL_WINDOWS_PREFIX "${TAVREL_WINDOWS_PREFIX}" CACHE PATH "cross-built Windows libraries (scripts/windows-deps.sh)")
get_filename_component(_tavrel_set "${TAVREL_WINDOWS_PREFIX}" DIRECTORY)
set(TAVREL_WINDOWS_HEADERS "${_tavrel_set}/header-only/include" CACHE PATH "header-only libraries for the Windows build")
set(TAVREL_WINDOWS_FFMPEG "${TAVREL_WINDOWS_PREFIX}/bin/ffmpeg.exe" CACHE FILEPATH "Windows ffmpeg")
set(TAVREL_WINDOWS_FFPROBE "${TAVREL_WINDOWS_PREFIX}/bin/ffprobe.exe" CACHE FILEPATH "Windows ffprobe")
# try_compile projects read this file again: hand them the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVREL_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH "${TAVREL_WINDOWS_PREFIX}" "/usr/${TAVREL_MINGW_TRIPLE}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The cross-built prefix holds config packages (CURL, LibArchive, fmt,
# nlohmann_json, GTest) that carry the static defines and system
# libraries; CMake's Find modules would miss those.
set(CMAKE_FIND_PACKAGE_PREFER_CONFIG ON)
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static.cmake")

# pkg-config sees the cross-built prefix and the MinGW sysroot only.
set(ENV{PKG_CONFIG_LIBDIR} "${TAVREL_WINDOWS_PREFIX}/lib/pkgconfig:/usr/${TAVREL_MINGW_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Windows executables run under Wine with a private prefix in the build folder.
get_filename_component(_tavrel_root "${CMAKE_CURRENT_LIST_DIR}/.." REALPATH)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_tavrel_root}/scripts/wine-run.sh")
