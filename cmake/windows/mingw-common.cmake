# Cross toolchain: Debian's mingw-w64 for ${MV_MINGW_ARCH} Windows with the
# ${MV_MINGW_THREADS} thread model, set by the toolchain file that includes this one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${MV_MINGW_ARCH})
set(CMAKE_C_COMPILER ${MV_MINGW_ARCH}-w64-mingw32-gcc-${MV_MINGW_THREADS})
set(CMAKE_CXX_COMPILER ${MV_MINGW_ARCH}-w64-mingw32-g++-${MV_MINGW_THREADS})
set(CMAKE_RC_COMPILER ${MV_MINGW_ARCH}-w64-mingw32-windres)
set(MV_DLLTOOL ${MV_MINGW_ARCH}-w64-mingw32-dlltool)
set(CMAKE_FIND_ROOT_PATH /usr/${MV_MINGW_ARCH}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
