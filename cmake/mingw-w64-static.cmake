# Read through CMAKE_USER_MAKE_RULES_OVERRIDE by cmake/mingw-w64.cmake,
# after CMake's Windows-GNU platform file has set its own library
# suffixes (".dll.a" first): find_library takes static archives only, so
# nothing links against an import library of a DLL that Windows does not
# ship (zlib1.dll and the like).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
