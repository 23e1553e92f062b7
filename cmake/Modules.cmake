# Modules: parts of the program that pull in large system libraries (the
# window's WebKitGTK, the preview's libav*) are shared objects in a library
# folder beside the program, opened on first use (base/module.hpp).
#
#   build tree:  bin/tavrel           lib/tavrel/tavrel-window.so …
#   installed:   <prefix>/bin/tavrel  <prefix>/lib/tavrel/tavrel-window.so …
#
# TAVREL_MODULE_DIR is where the program looks: relative, to the folder of
# its own executable; absolute (a distribution's libdir), as it stands.
set(TAVREL_MODULE_DIR "../lib/tavrel" CACHE STRING
  "Folder of the program's modules: relative to the executable's folder, or absolute (e.g. /usr/lib/x86_64-linux-gnu/tavrel)")
set(TAVREL_MODULE_BUILD_DIR ${CMAKE_BINARY_DIR}/lib/tavrel)
if(IS_ABSOLUTE "${TAVREL_MODULE_DIR}")
  set(TAVREL_MODULE_INSTALL_DIR "${TAVREL_MODULE_DIR}")
else()
  # Relative to the install prefix, as the program is installed in bin/.
  set(TAVREL_MODULE_INSTALL_DIR "bin/${TAVREL_MODULE_DIR}")
  cmake_path(NORMAL_PATH TAVREL_MODULE_INSTALL_DIR)
endif()

# What an executable that loads modules exports: exactly the functions and
# shared objects the modules use (src/module-interface.list); the test
# module_interface holds the list, the program and the modules to each other.
set(TAVREL_MODULE_INTERFACE ${CMAKE_SOURCE_DIR}/src/module-interface.list)

if(NOT WIN32)
  add_link_options(LINKER:--build-id)
endif()

# tavrel_module(TARGET NAME SOURCES...): the module NAME ("tavrel-window"),
# built as lib/tavrel/NAME.so of the build tree and installed beside the
# program.
function(tavrel_module target name)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${TAVREL_MODULE_BUILD_DIR}
    PREFIX "" OUTPUT_NAME ${name} SUFFIX ".so")
  # A build-id lets perf and gdb match the loaded file to its symbols (the
  # program's own link asks for one too: add_link_options below).
  target_link_options(${target} PRIVATE LINKER:--build-id)
  install(TARGETS ${target} LIBRARY DESTINATION ${TAVREL_MODULE_INSTALL_DIR})
  set_property(GLOBAL APPEND PROPERTY TAVREL_MODULE_TARGETS ${target})
endfunction()

# The static library LIB opens MODULE: whatever links LIB is built after the
# module and exports the module interface (and the names in the further
# lists given: a test module's own).
function(tavrel_module_user lib module)
  add_dependencies(${lib} ${module})
  foreach(list ${TAVREL_MODULE_INTERFACE} ${ARGN})
    target_link_options(${lib} INTERFACE "LINKER:--dynamic-list=${list}")
    set_property(TARGET ${lib} APPEND PROPERTY INTERFACE_LINK_DEPENDS ${list})
  endforeach()
endfunction()

# Programs of the build tree that do not sit in bin/ beside lib/ (test
# suites, benchmarks) load the build's modules: tavrel_build_tree_modules
# (its one source calls modules::SetFolder) is added to them.
function(tavrel_uses_build_tree_modules target)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/build_tree_modules.cpp)
  target_compile_definitions(${target} PRIVATE TAVREL_BUILD_MODULE_DIR="${TAVREL_MODULE_BUILD_DIR}")
  target_link_libraries(${target} PRIVATE tavrel_base)
endfunction()
