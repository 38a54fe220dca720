// The common part of the input wait and the buffer copy: argument handling, the descriptor
// array of the debugger's sockets, and the release of the interpreter lock around the wait.
// The wait and the buffered count are the platform's (ioops_posix.cpp, ioops_win.cpp).
#include "ioops.h"

#include "dprintf.h"
#include "pyref.h"

#include <cstring>

namespace {

// The stream to wait on, got from the debugger's first argument.
class tWaitStream {
public:
    tWaitStream() = default;
    tWaitStream(const tWaitStream &) = delete;
    tWaitStream &operator=(const tWaitStream &) = delete;
    ~tWaitStream() {
#if MV_PY3
        if (fp_ != nullptr)
            CloseWaitStream(fp_);
#endif
    }

    // False, with no Python error pending, when `file` gives no stream.
    bool open(PyObject *file) {
#if MV_PY3
        // Python 3 file objects have no stream of the C library: make one on the descriptor.
        int fd = PyObject_AsFileDescriptor(file);
        if (fd == -1) {
            PyErr_Clear();
            return false;
        }
        fp_ = OpenWaitStream(fd);
#else
        // Borrowed from the file object, which the call's argument tuple keeps alive.
        fp_ = PyFile_AsFile(file);
        if (fp_ == nullptr)
            PyErr_Clear();
#endif
        return fp_ != nullptr;
    }

    FILE *get() const { return fp_; }

private:
    FILE *fp_ = nullptr;  // Python 3: owned (released by CloseWaitStream); Python 2: borrowed
};

// The writable buffer argument of CopyIntoBuffer. Python 3 dropped "w#" for "w*", whose view
// holds an export of the object until it is released.
class tWritableArg {
public:
    tWritableArg() = default;
    tWritableArg(const tWritableArg &) = delete;
    tWritableArg &operator=(const tWritableArg &) = delete;
    ~tWritableArg() {
#if MV_PY3
        if (held_)
            PyBuffer_Release(&view_);
#endif
    }

    // Parses (buffer, offset, data) and keeps the buffer; false with the parse's error set.
    bool parse(PyObject *args, int *offset, const char **data, Py_ssize_t *data_len) {
#if MV_PY3
        // On failure the parse releases a view it already took.
        held_ = PyArg_ParseTuple(args, "w*is#", &view_, offset, data, data_len) != 0;
        if (held_) {
            buf_ = static_cast<char *>(view_.buf);
            len_ = view_.len;
        }
        return held_;
#else
        return PyArg_ParseTuple(args, "w#is#", &buf_, &len_, offset, data, data_len) != 0;
#endif
    }

    char *data() const { return buf_; }
    Py_ssize_t size() const { return len_; }

private:
#if MV_PY3
    Py_buffer view_;
    bool held_ = false;
#endif
    char *buf_ = nullptr;  // borrowed from the object (through the view in Python 3)
    Py_ssize_t len_ = 0;
};

}  // namespace

tFDArray CreateFDArray(PyObject *socket_list) {
    if (Py_TYPE(socket_list) != &PyList_Type) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    Py_ssize_t list_len = PyList_GET_SIZE(socket_list);
    Py_ssize_t array_len = list_len > 0 ? list_len : 1;
    tFDArray fd_array(static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(array_len))));
    if (!fd_array) {
        PyErr_SetString(PyExc_MemoryError, "Out of memory");
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < array_len; i++) {
        // A fileno() method may shrink the list: its later items are then missing, and count
        // as no descriptor.
        if (i >= PyList_GET_SIZE(socket_list)) {
            fd_array[i] = -1;
            continue;
        }
        // Held across the call: fileno() may drop the list's reference to its own item.
        PyRef item = PyRef::borrow(PyList_GET_ITEM(socket_list, i));
        PyRef result(PyObject_CallMethod(item.get(), const_cast<char *>("fileno"), nullptr));
        if (!result)
            return nullptr;
        long fd = mv_int_as_long(result.get());
        if (fd == -1 && PyErr_Occurred())
            return nullptr;
        fd_array[i] = static_cast<int>(fd);
    }
    return fd_array;
}

PyObject *WrapWaitForInput(PyObject *self, PyObject *args) {
    (void)self;
    PyObject *file;         // borrowed from args
    PyObject *socket_list;  // borrowed from args
    if (!PyArg_ParseTuple(args, "OO!", &file, &PyList_Type, &socket_list))
        return nullptr;
    do_dprintf(kLogCore, "Entering WrapWaitForInput\n");

    tWaitStream stream;
    if (!stream.open(file))
        return mv_int_from_long(-1);
    FILE *fp = stream.get();

    int count = GetFileBufferCount(fp);
    do_dprintf(kLogCore, "Current file buffer count = %d\n", count);
    if (count != 0)
        return mv_int_from_long(count);

    do_dprintf(kLogCore, "Calling WaitOnStdin(fp = %p, socket_list length = %d\n", static_cast<void *>(fp),
               static_cast<int>(PyList_GET_SIZE(socket_list)));
    // Read after the log line (whose file may run Python code) and before the items' fileno():
    // this is the number of elements the array is made with, whatever fileno() does to the list.
    size_t len = static_cast<size_t>(PyList_GET_SIZE(socket_list));
    tFDArray fd_array = CreateFDArray(socket_list);
    if (!fd_array)
        return nullptr;

    tWaitOnStdinResult wait_result;
    Py_BEGIN_ALLOW_THREADS
    wait_result = WaitOnStdin(fp, fd_array.get(), len);
    Py_END_ALLOW_THREADS
    fd_array.reset();

    long answer = -1;
    if (wait_result == kWaitStdinInput)
        answer = 1;
    else if (wait_result == kWaitDbgInput)
        answer = 0;
    return mv_int_from_long(answer);
}

PyObject *CopyIntoBuffer(PyObject *self, PyObject *args) {
    (void)self;
    tWritableArg buffer;
    int offset;
    const char *data;  // borrowed from args
    Py_ssize_t data_len;
    if (!buffer.parse(args, &offset, &data, &data_len))
        return nullptr;
    if (offset < 0 || offset > buffer.size()) {
        PyErr_SetString(PyExc_ValueError, "offset outside the buffer");
        return nullptr;
    }
    Py_ssize_t room = buffer.size() - offset;
    Py_ssize_t count = data_len > room ? room : data_len;
    // memmove: a Python 2 buffer object may be passed as both the buffer and the data.
    if (count > 0)
        memmove(buffer.data() + offset, data, static_cast<size_t>(count));
    return mv_int_from_long(static_cast<long>(count));
}
