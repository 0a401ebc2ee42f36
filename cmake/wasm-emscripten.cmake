# WebAssembly for the browser's page, with Debian's emscripten package:
#   cmake -S web -B build-web -DCMAKE_TOOLCHAIN_FILE=cmake/wasm-emscripten.cmake
# Its JavaScript optimizer runs under node and finds Debian's acorn only
# through NODE_PATH, which ./dev web sets.
set(emscripten_root /usr/share/emscripten)
if(NOT EXISTS ${emscripten_root}/cmake/Modules/Platform/Emscripten.cmake)
  message(FATAL_ERROR "no emscripten in ${emscripten_root}: install Debian's emscripten package")
endif()
include(${emscripten_root}/cmake/Modules/Platform/Emscripten.cmake)
