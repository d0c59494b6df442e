# Cross build for 64-bit Windows with mingw-w64 (POSIX thread model, so that
# std::thread, std::jthread and std::mutex are available), the C and C++
# runtimes linked statically: the .exe files need no DLL beside them.
#
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Test programs run under Wine (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_kv_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_kv_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_kv_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_kv_triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_kv_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KV_WINE NAMES wine wine64)
  if(KV_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KV_WINE})
  endif()
endif()
