#include "exceptops.h"

#include "tracercore.h"

int dispatch_exception(PyObject *frame, PyObject *arg) {
    if (gSelf.tracing == 0)
        return -1;
    if (!__tracer_stop_here(frame, kEventException))
        return 0;
    return do_callback(gSelf.exception_cb, frame, arg);
}

bool return_left_by_exception(PyObject *frame, PyObject *arg) {
    (void)frame;
    return arg == nullptr;
}

int dispatch_exception_return(PyObject *frame, PyObject *exc_info) {
    (void)frame;
    (void)exc_info;
    return 0;
}

PyObject *find_frame_exc_info(PyObject *frame) {
    (void)frame;
    return nullptr;
}

void forget_frame_exc_info(PyObject *frame) { (void)frame; }
