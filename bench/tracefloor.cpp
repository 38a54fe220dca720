// The benchmark's helper module `tracefloor`: the cheapest interpreter-level trace functions
// there can be, so that a trace function's cost can be read against the floor.
//
//   empty()              arms the calling thread with a C trace function that returns at once
//   count()              arms it with one that only counts events by kind (counters zeroed)
//   off()                disarms the calling thread
//   counts()             (call, exception, line, return, other) counted since count()
//   thread_empty(f,e,a)  a Python-level trace function for threading.settrace: arms the new
//                        thread with the empty C function and answers None
#include <Python.h>
#include <frameobject.h>

namespace {

unsigned long long gCounts[5];

int empty_trace(PyObject *, PyFrameObject *, int, PyObject *) { return 0; }

int count_trace(PyObject *, PyFrameObject *, int what, PyObject *) {
    switch (what) {
    case PyTrace_CALL: gCounts[0]++; break;
    case PyTrace_EXCEPTION: gCounts[1]++; break;
    case PyTrace_LINE: gCounts[2]++; break;
    case PyTrace_RETURN: gCounts[3]++; break;
    default: gCounts[4]++; break;
    }
    return 0;
}

PyObject *floor_empty(PyObject *, PyObject *) {
    PyEval_SetTrace(empty_trace, nullptr);
    Py_RETURN_NONE;
}

PyObject *floor_count(PyObject *, PyObject *) {
    for (auto &c : gCounts)
        c = 0;
    PyEval_SetTrace(count_trace, nullptr);
    Py_RETURN_NONE;
}

PyObject *floor_off(PyObject *, PyObject *) {
    PyEval_SetTrace(nullptr, nullptr);
    Py_RETURN_NONE;
}

PyObject *floor_counts(PyObject *, PyObject *) {
    return Py_BuildValue("(KKKKK)", gCounts[0], gCounts[1], gCounts[2], gCounts[3], gCounts[4]);
}

PyObject *floor_thread_empty(PyObject *, PyObject *args) {
    PyObject *frame, *event, *arg;
    if (!PyArg_UnpackTuple(args, "thread_empty", 3, 3, &frame, &event, &arg))
        return nullptr;
    PyEval_SetTrace(empty_trace, nullptr);
    Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"empty", floor_empty, METH_NOARGS, "Arm this thread with an empty C trace function."},
    {"count", floor_count, METH_NOARGS, "Arm this thread with a counting C trace function."},
    {"off", floor_off, METH_NOARGS, "Disarm this thread."},
    {"counts", floor_counts, METH_NOARGS, "(call, exception, line, return, other) counted."},
    {"thread_empty", floor_thread_empty, METH_VARARGS, "threading.settrace hook: arms the empty function."},
    {nullptr, nullptr, 0, nullptr},
};

#if PY_MAJOR_VERSION >= 3
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "tracefloor", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};
#endif

} // namespace

#if PY_MAJOR_VERSION >= 3
extern "C" __attribute__((visibility("default"))) PyObject *PyInit_tracefloor(void) {
    return PyModule_Create(&kModule);
}
#else
extern "C" __attribute__((visibility("default"))) void inittracefloor(void) {
    Py_InitModule("tracefloor", kMethods);
}
#endif
