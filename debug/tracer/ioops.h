// Waiting for input on the debuggee's stream and the debugger's sockets at once, and copying
// received bytes into a writable buffer. The wait itself has one body per platform
// (ioops_posix.cpp, ioops_win.cpp); the rest is common (ioops.cpp).
#ifndef MORVANTILE_IOOPS_H
#define MORVANTILE_IOOPS_H

// Only pointers to interpreter objects pass here: the platform bodies build without the
// interpreter's headers.
typedef struct _object PyObject;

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
// over `fd`. Null when none can be made (no Python error is set). On Windows the wait on such
// a stream reads nothing from it (the Python-level stream reads the descriptor itself), and a
// stream that a reader thread still waits on is closed only once that thread has ended.
FILE *OpenWaitStream(int fd);
void CloseWaitStream(FILE *fp);

#ifdef _WIN32
// The Windows wait runs one reader thread of the module's own, which waits on the stream
// while the sockets are polled every 100 ms, and which outlives a wait that ended on socket
// input so that the next wait takes it up again. The slot is guarded by no lock: one thread
// waits at a time.

// The handle (a HANDLE) of the one reader thread, null when none is known.
extern void *gStdinWaiterThread;

// One poll of the first `len` descriptors of `fd_array` (negative ones skipped, each socket
// once, at most 64 sockets): kWaitDbgInput, kWaitWaiting or kWaitFailed.
tWaitOnStdinResult IsSocketInputAvailable(const int *fd_array, size_t len);

// The user's name as the platform reports it, asked first with room for `first_size`
// characters and the terminator and again with the room the platform asks for: a new
// UTF-16 text (release it with free), or null.
wchar_t *GetUserNameText(unsigned long first_size);

// The user's application-data directory into `path` (261 characters): 1, or 0 when the
// platform has none to give.
int GetAppDataPathText(wchar_t *path);
#endif

// Module functions WaitForInput(file, socket_list) and CopyIntoBuffer(buffer, offset, data).
PyObject *WrapWaitForInput(PyObject *self, PyObject *args);
PyObject *CopyIntoBuffer(PyObject *self, PyObject *args);

#endif
