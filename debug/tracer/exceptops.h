// Exception events and the exit of a frame by an exception.
#ifndef MORVANTILE_EXCEPTOPS_H
#define MORVANTILE_EXCEPTOPS_H

#include "pycompat.h"

// The exception event: 0 handled, -1 tracing of the thread must stop.
int dispatch_exception(PyObject *frame, PyObject *arg);

// Whether a return event reports a frame left by an exception.
bool return_left_by_exception(PyObject *frame, PyObject *arg);

// The return event of a frame left by an exception, with the triple recorded for it (or null).
int dispatch_exception_return(PyObject *frame, PyObject *exc_info);

// The exception triple recorded for a frame (borrowed), or null; forgetting drops it.
PyObject *find_frame_exc_info(PyObject *frame);
void forget_frame_exc_info(PyObject *frame);

#endif
