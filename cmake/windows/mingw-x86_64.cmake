# The module's toolchain for x86_64: the Win32 thread model, whose run-time support needs no
# threads library of its own (the winpthreads library is built for one C run-time, and the
# module chooses its own).
set(MV_MINGW_ARCH x86_64)
set(MV_MINGW_THREADS win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
