# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix-thread variant, which
# std::thread and std::mutex need). The runtime libraries are linked in statically, so the
# programs run on a bare Windows or Wine without any DLL of the compiler beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(NIMBORA_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${NIMBORA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NIMBORA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NIMBORA_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${NIMBORA_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${NIMBORA_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers come from the mingw sysroot and the cross-built dependencies only, never
# from the build machine's own /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${NIMBORA_MINGW_TRIPLE} ${NIMBORA_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
