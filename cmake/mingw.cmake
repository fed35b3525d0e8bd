# Cross-builds Windows executables with Debian's mingw-w64. The posix thread
# model is named on purpose: with the win32 model GCC 12 has no std::thread.
# CHECKSUM_MINGW_ARCH picks the target: i686 (the shipped 32-bit build) or
# x86_64 (for testing on machines that cannot run 32-bit code).
if(NOT CHECKSUM_MINGW_ARCH)
  set(CHECKSUM_MINGW_ARCH i686)
endif()
set(triple ${CHECKSUM_MINGW_ARCH}-w64-mingw32)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${CHECKSUM_MINGW_ARCH})
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static C++ runtime and threads: the executable runs on its own, with no
# libstdc++, libgcc or libwinpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${CHECKSUM_MINGW_ARCH})
