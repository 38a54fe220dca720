# The Windows layer's tests' toolchain for i686: the POSIX thread model, whose C++ library
# has the threads that GoogleTest and the tests use.
set(MV_MINGW_ARCH i686)
set(MV_MINGW_THREADS posix)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
