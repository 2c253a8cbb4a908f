# Cross build of the Windows module, host, tools and tests with Debian's
# mingw-w64 (posix thread variant), run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_AR ${_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_mingw}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest starts every program through wine, quietly and without the dialogs
# that would offer to install Mono or Gecko (nobody is there to answer them
# in CI). WINEPREFIX is taken from the environment; unset, wine uses ~/.wine.
set(CMAKE_CROSSCOMPILING_EMULATOR
  /usr/bin/env WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree=;mshtml=" wine)
