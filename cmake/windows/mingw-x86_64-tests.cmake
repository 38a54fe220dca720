# The Windows layer's tests' toolchain for x86_64: the POSIX thread model, whose C++ library
# has the threads that GoogleTest and the tests use.
set(MV_MINGW_ARCH x86_64)
set(MV_MINGW_THREADS posix)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
