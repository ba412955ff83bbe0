# Cross build for 32-bit Windows with mingw-w64 (Debian: g++-mingw-w64-i686).
#
# The posix thread model is the one with std::mutex and std::thread, which
# GoogleTest needs; the program itself uses the Win32 calls directly. Linking
# the runtimes statically leaves the executables depending on system DLLs
# only. Tests run through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(LIVEFIR_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${LIVEFIR_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LIVEFIR_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${LIVEFIR_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${LIVEFIR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# CTest and gtest_discover_tests run every test executable through Wine.
find_program(LIVEFIR_WINE wine)
if(LIVEFIR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LIVEFIR_WINE})
endif()
