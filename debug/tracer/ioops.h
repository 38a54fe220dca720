// Waiting for input on the debuggee's stream and the debugger's sockets at once, and copying
// received bytes into a writable buffer. The wait itself has one body per platform
// (ioops_posix.cpp, ioops_win.cpp); the rest is common (ioops.cpp).
#ifndef MORVANTILE_IOOPS_H
#define MORVANTILE_IOOPS_H

#include "pycompat.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>

enum tWaitOnStdinResult {
    kWaitWaiting = 0,     // nothing readable yet (only the Windows socket poll answers it)
    kWaitFailed = 1,      // the wait failed or was never made
    kWaitStdinInput = 2,  // the stream has input
    kWaitDbgInput = 3,    // one of the debugger's sockets has input
};

// The descriptors of the debugger's sockets, one per list item in list order (a single -1 for
// an empty list). A negative element stands for no descriptor and every wait skips it. The
// array comes from malloc and is released with free.
struct tFreeDeleter {
    void operator()(void *p) const { free(p); }
};
using tFDArray = std::unique_ptr<int[], tFreeDeleter>;

// Builds the descriptor array of `socket_list` (borrowed; exactly a list, not a subclass) by
// calling each item's fileno(). Null with a Python error set on failure. Runs Python code.
tFDArray CreateFDArray(PyObject *socket_list);

// Blocks until `fp` or one of the first `len` descriptors of `fd_array` is readable. Called
// without the interpreter lock; touches no Python object. Answers kWaitStdinInput,
// kWaitDbgInput or kWaitFailed.
tWaitOnStdinResult WaitOnStdin(FILE *fp, const int *fd_array, size_t len);

// Characters already buffered in `fp` that can be read without blocking, or -1 when the
// platform cannot tell. Called with the interpreter lock held.
int GetFileBufferCount(FILE *fp);

// Python 3 builds: a stream on the debuggee's descriptor `fd` for one wait. The stream has a
// descriptor of its own, so that releasing it with CloseWaitStream neither closes nor takes
// over `fd`. Null when none can be made (no Python error is set).
FILE *OpenWaitStream(int fd);
void CloseWaitStream(FILE *fp);

// Module functions WaitForInput(file, socket_list) and CopyIntoBuffer(buffer, offset, data).
PyObject *WrapWaitForInput(PyObject *self, PyObject *args);
PyObject *CopyIntoBuffer(PyObject *self, PyObject *args);

#endif
