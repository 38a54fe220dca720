#include "bpops.h"

#include "pyref.h"

int __tracer_break_here(int event, tThreadData *data, PyObject *frame) {
    // No breakpoint can be set yet: nothing to test.
    (void)event;
    (void)data;
    (void)frame;
    return 0;
}

PyObject *__tracer_get_changed_bps_lists() {
    PyRef retired(PyList_New(0));
    PyRef changed(PyList_New(0));
    if (!retired || !changed)
        return nullptr;
    return PyTuple_Pack(2, retired.get(), changed.get());
}
