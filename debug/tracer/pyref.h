// Owned references in the type: PyRef releases what it holds when it goes out of scope.
#ifndef MORVANTILE_PYREF_H
#define MORVANTILE_PYREF_H

#include "pycompat.h"

class PyRef {
public:
    PyRef() : obj_(nullptr) {}
    // Takes over a new reference (which may be null).
    explicit PyRef(PyObject *owned) : obj_(owned) {}
    PyRef(const PyRef &) = delete;
    PyRef &operator=(const PyRef &) = delete;
    PyRef(PyRef &&other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    // Takes over what `other` holds; what this one held is released last.
    PyRef &operator=(PyRef &&other) noexcept {
        if (this != &other) {
            PyObject *old = obj_;
            obj_ = other.obj_;
            other.obj_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(obj_); }

    // A new reference to a borrowed object.
    static PyRef borrow(PyObject *borrowed) {
        Py_XINCREF(borrowed);
        return PyRef(borrowed);
    }
    PyObject *get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    // Gives up ownership to the caller.
    PyObject *release() {
        PyObject *o = obj_;
        obj_ = nullptr;
        return o;
    }
    void reset(PyObject *owned = nullptr) {
        PyObject *old = obj_;
        obj_ = owned;
        Py_XDECREF(old);
    }

private:
    PyObject *obj_;
};

// Replaces an owned field with a new reference to `value` (which may be null), releasing the
// old one only after the new one is in place: the release can run Python code that reads
// the field.
inline void set_owned(PyObject *&field, PyObject *value) {
    PyObject *old = field;
    Py_XINCREF(value);
    field = value;
    Py_XDECREF(old);
}

inline void clear_owned(PyObject *&field) {
    PyObject *old = field;
    field = nullptr;
    Py_XDECREF(old);
}

// Keeps errno across the tracer's own work.
#include <cerrno>
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }

private:
    int saved_;
};

// Keeps the pending Python error (if any) across work that may raise and clear its own.
// Nearly always none is pending: then nothing is fetched, and the end only clears what the
// work left set, which is what restoring nothing would do.
class PendingErrorKeeper {
public:
    PendingErrorKeeper() : pending_(PyErr_Occurred() != nullptr), type_(nullptr), value_(nullptr), tb_(nullptr) {
        if (pending_)
            PyErr_Fetch(&type_, &value_, &tb_);
    }
    // Restoring drops whatever error is set meanwhile.
    ~PendingErrorKeeper() {
        if (pending_)
            PyErr_Restore(type_, value_, tb_);
        else if (PyErr_Occurred())
            PyErr_Clear();
    }

private:
    bool pending_;
    PyObject *type_, *value_, *tb_;
};

#endif
