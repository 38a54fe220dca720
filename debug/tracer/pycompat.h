// Every difference between the supported interpreters (2.7, 3.8 to 3.13) lives here, as
// small named accessors, so that the rest of the module reads the same on all of them.
// No other file tests PY_VERSION_HEX or PY_MAJOR_VERSION.
#ifndef MORVANTILE_PYCOMPAT_H
#define MORVANTILE_PYCOMPAT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <pythread.h>

#if PY_MAJOR_VERSION >= 3
#define MV_PY3 1
#else
#define MV_PY3 0
#endif

// ---------------------------------------------------------------------------------------
// Text and integers.

#if MV_PY3
// Python 3 builds make every text from C through the constructor found at module
// creation (see kelvarinmodule.cpp); these are the function types of the two lookups.
typedef PyObject *(*tUnicodeFromStringFn)(const char *);
typedef PyObject *(*tUnicodeFromFormatVFn)(const char *, va_list);
extern tUnicodeFromStringFn gPtrTo_PyUnicode_FromString;
extern tUnicodeFromFormatVFn gPtrTo_PyUnicode_FormatV;

inline PyObject *mv_text_from_c(const char *s) { return gPtrTo_PyUnicode_FromString(s); }
inline PyObject *mv_int_from_long(long v) { return PyLong_FromLong(v); }
inline bool mv_is_text(PyObject *o) { return PyUnicode_Check(o); }
inline bool mv_is_int(PyObject *o) { return PyLong_Check(o); }
inline long mv_int_as_long(PyObject *o) { return PyLong_AsLong(o); }
// The UTF-8 form of a text object, owned by the object; null with an error set.
inline const char *mv_text_as_utf8(PyObject *o) { return PyUnicode_AsUTF8(o); }
#else
inline PyObject *mv_text_from_c(const char *s) { return PyString_FromString(s); }
inline PyObject *mv_int_from_long(long v) { return PyInt_FromLong(v); }
inline bool mv_is_text(PyObject *o) { return PyString_Check(o); }
inline bool mv_is_int(PyObject *o) { return PyInt_Check(o) || PyLong_Check(o); }
inline long mv_int_as_long(PyObject *o) { return PyInt_AsLong(o); }
inline const char *mv_text_as_utf8(PyObject *o) { return PyString_AsString(o); }
#endif

// ---------------------------------------------------------------------------------------
// Frames. Frame objects are opaque from 3.11 on; the accessors answer borrowed references,
// valid while the frame lives (a frame keeps its code, and an executing frame keeps the
// frame object of its caller once it has been made).

#if PY_VERSION_HEX >= 0x030B0000
#define MV_OPAQUE_FRAMES 1
#else
#define MV_OPAQUE_FRAMES 0
#endif

inline PyCodeObject *frame_code(PyFrameObject *f) {
#if PY_VERSION_HEX >= 0x03090000
    PyCodeObject *code = PyFrame_GetCode(f);
    Py_DECREF(code);
    return code;
#else
    return f->f_code;
#endif
}

inline PyFrameObject *frame_f_back(PyFrameObject *f) {
#if PY_VERSION_HEX >= 0x03090000
    PyFrameObject *back = PyFrame_GetBack(f);
    Py_XDECREF(back);
    return back;
#else
    return f->f_back;
#endif
}

inline int frame_lineno(PyFrameObject *f) { return PyFrame_GetLineNumber(f); }

// The innermost frame of a thread state, borrowed; null when the thread runs no Python code.
inline PyFrameObject *tstate_frame(PyThreadState *ts) {
#if PY_VERSION_HEX >= 0x03090000
    PyFrameObject *f = PyThreadState_GetFrame(ts);
    Py_XDECREF(f);
    return f;
#else
    return ts->frame;
#endif
}

inline PyFrameObject *current_frame() { return tstate_frame(PyThreadState_Get()); }

// A frame's local trace function (f_trace). From 3.11 the frame object's fields are not in
// the public headers, but its layout starts the same way in 3.11, 3.12 and 3.13: the object
// header, f_back, f_frame, then f_trace. Reading and writing the field directly keeps call
// events free of attribute lookups; it is what the f_trace setter does, without its
// opcode-tracing branch, which the tracer never uses.
#if MV_OPAQUE_FRAMES
struct mv_frame_head {
    PyObject_HEAD
    PyFrameObject *f_back;
    void *f_frame;
    PyObject *f_trace;
};
inline PyObject *&frame_trace_slot(PyFrameObject *f) { return ((mv_frame_head *)f)->f_trace; }
#else
inline PyObject *&frame_trace_slot(PyFrameObject *f) { return f->f_trace; }
#endif

inline PyObject *frame_trace(PyFrameObject *f) { return frame_trace_slot(f); }
inline bool frame_trace_is(PyFrameObject *f, PyObject *fn) { return frame_trace_slot(f) == fn; }
// Sets f_trace to a new reference to fn (null clears it), releasing the old value last.
inline void frame_set_trace(PyFrameObject *f, PyObject *fn) {
    PyObject *old = frame_trace_slot(f);
    Py_XINCREF(fn);
    frame_trace_slot(f) = fn;
    Py_XDECREF(old);
}

// A frame's globals (borrowed).
inline PyObject *frame_globals_borrowed(PyFrameObject *f) {
#if MV_OPAQUE_FRAMES
    PyObject *g = PyFrame_GetGlobals(f);
    Py_DECREF(g);
    return g;
#else
    return f->f_globals;
#endif
}

// Whether the frame runs with its globals as its locals (a module body, or code executed
// in one namespace). Function frames are told by their code flags, without asking for
// their locals, which newer interpreters would have to build.
inline bool frame_runs_module_body(PyFrameObject *f) {
    PyCodeObject *code = frame_code(f);
    if (code->co_flags & CO_OPTIMIZED)
        return false;
#if MV_OPAQUE_FRAMES
    PyObject *locals = PyFrame_GetLocals(f);
    if (locals == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(locals);
    return locals == frame_globals_borrowed(f);
#else
    return f->f_locals == f->f_globals;
#endif
}

// The locals mapping of a frame when it has one without building it (for log lines), else null.
inline PyObject *frame_locals_if_module(PyFrameObject *f) {
#if MV_OPAQUE_FRAMES
    return frame_runs_module_body(f) ? frame_globals_borrowed(f) : nullptr;
#else
    return f->f_locals;
#endif
}

// ---------------------------------------------------------------------------------------
// Thread states.

// The counter the interpreter raises while it runs a trace function; no trace function is
// called while it is not 0.
inline int tracing_depth(PyThreadState *ts) { return ts->tracing; }

inline void tracing_depth_add(PyThreadState *ts, int delta) {
    ts->tracing += delta;
#if PY_VERSION_HEX >= 0x030C0000
    // 3.12+ consult only the counter.
#elif PY_VERSION_HEX >= 0x030B0000
    // 3.11 ORs the flag into the opcode: it is 0 or 255.
    ts->cframe->use_tracing = (ts->tracing == 0 && (ts->c_tracefunc != nullptr || ts->c_profilefunc != nullptr)) ? 255 : 0;
#elif PY_VERSION_HEX >= 0x030A0000
    ts->cframe->use_tracing = (ts->tracing == 0 && (ts->c_tracefunc != nullptr || ts->c_profilefunc != nullptr));
#elif PY_MAJOR_VERSION >= 3
    ts->use_tracing = (ts->tracing == 0 && (ts->c_tracefunc != nullptr || ts->c_profilefunc != nullptr));
#else
    ts->use_tracing = (ts->tracing == 0 && (ts->c_tracefunc != nullptr || ts->c_profilefunc != nullptr));
#endif
}

// The thread ident the thread state carries (what thread.get_ident answered on it).
inline long tstate_thread_ident(PyThreadState *ts) { return (long)ts->thread_id; }

// ---------------------------------------------------------------------------------------
// Writing edited locals back into a frame. From 3.13 frame.f_locals writes through and
// the interpreter's PyFrame_LocalsToFast does nothing.
inline void frame_locals_to_fast(PyFrameObject *f, int clear) {
#if PY_VERSION_HEX >= 0x030D0000
    (void)f;
    (void)clear;
#else
    PyFrame_LocalsToFast(f, clear);
#endif
}

// ---------------------------------------------------------------------------------------
// Module creation.
#if MV_PY3
#define MV_MODINIT_NAME2(prefix, name) prefix##name
#define MV_MODINIT_NAME(prefix, name) MV_MODINIT_NAME2(prefix, name)
#define MV_MODINIT_FUNC extern "C" __attribute__((visibility("default"))) PyObject *MV_MODINIT_NAME(PyInit_, MV_MODULE_NAME)(void)
#else
#define MV_MODINIT_NAME2(prefix, name) prefix##name
#define MV_MODINIT_NAME(prefix, name) MV_MODINIT_NAME2(prefix, name)
#define MV_MODINIT_FUNC extern "C" __attribute__((visibility("default"))) void MV_MODINIT_NAME(init, MV_MODULE_NAME)(void)
#endif

// ---------------------------------------------------------------------------------------
// Names of code: exact text objects, and Python 2's classic classes (which Python 3 does
// not have).

// Exactly the interpreter's text type (str), not a subclass of it.
#if MV_PY3
inline bool mv_is_text_exact(PyObject *o) { return PyUnicode_CheckExact(o); }
#else
inline bool mv_is_text_exact(PyObject *o) { return PyString_CheckExact(o); }
#endif

#if MV_PY3
inline bool mv_is_classic_class(PyObject *) { return false; }
inline PyObject *mv_classic_class_dict(PyObject *) { return nullptr; }
inline PyObject *mv_classic_class_name(PyObject *) { return nullptr; }
#else
inline bool mv_is_classic_class(PyObject *o) { return PyClass_Check(o); }
// The class dictionary and the name object of a classic class, borrowed.
inline PyObject *mv_classic_class_dict(PyObject *o) { return ((PyClassObject *)o)->cl_dict; }
inline PyObject *mv_classic_class_name(PyObject *o) { return ((PyClassObject *)o)->cl_name; }
#endif

#endif
