# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix threads, for std::thread and
# std::jthread). The libraries that Windows lacks are built by scripts/setup-windows-deps into
# MORVIK_WINDOWS_DEPS; test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT MORVIK_WINDOWS_DEPS AND DEFINED ENV{MORVIK_WINDOWS_DEPS})
  set(MORVIK_WINDOWS_DEPS $ENV{MORVIK_WINDOWS_DEPS})
endif()
set(MORVIK_WINDOWS_DEPS "${MORVIK_WINDOWS_DEPS}" CACHE PATH "Prefix of the cross-built libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MORVIK_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${MORVIK_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: no libstdc++, libgcc or winpthread DLL to ship beside it.
# GCC 12's C++23 <typeinfo> defines type_info::operator== inline while the static libstdc++ also
# carries it (GCC bug 110572): the two are the same function, so the linker may take either.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

# CTest and gtest_discover_tests start the test programs through Wine.
# Debian's wine64 loader itself: its "wine" wrapper prints a hint about 32-bit Wine on every start.
find_program(MORVIK_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(MORVIK_WINE NAMES wine64 wine)
if(MORVIK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MORVIK_WINE})
endif()
