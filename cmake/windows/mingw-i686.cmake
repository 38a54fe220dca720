# The module's toolchain for i686: the Win32 thread model, whose run-time support needs no
# threads library of its own (the winpthreads library is built for one C run-time, and the
# module chooses its own).
set(MV_MINGW_ARCH i686)
set(MV_MINGW_THREADS win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
