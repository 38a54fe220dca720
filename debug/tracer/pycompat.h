// Every difference between the supported interpreters (2.7, 3.8 to 3.13) lives here, as
// small named accessors, so that the rest of the module reads the same on all of them.
// No other file tests PY_VERSION_HEX or PY_MAJOR_VERSION.
#ifndef MORVANTILE_PYCOMPAT_H
#define MORVANTILE_PYCOMPAT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <pythread.h>

// The interpreter's configuration must describe the target the module is built for: a
// header that took pointers for 32 bits in a 64-bit build would lay out every object wrong.
static_assert(sizeof(Py_ssize_t) == sizeof(void *) && SIZEOF_VOID_P == sizeof(void *) &&
                  SIZEOF_LONG == sizeof(long) && SIZEOF_SIZE_T == sizeof(size_t),
              "the interpreter's configuration does not describe this target");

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
inline PyObject *mv_text_interned(const char *s) { return PyUnicode_InternFromString(s); }
inline PyObject *mv_int_from_long(long v) { return PyLong_FromLong(v); }
inline bool mv_is_text(PyObject *o) { return PyUnicode_Check(o); }
inline bool mv_is_int(PyObject *o) { return PyLong_Check(o); }
inline long mv_int_as_long(PyObject *o) { return PyLong_AsLong(o); }
// The UTF-8 form of a text object, owned by the object; null with an error set.
inline const char *mv_text_as_utf8(PyObject *o) { return PyUnicode_AsUTF8(o); }
#else
inline PyObject *mv_text_from_c(const char *s) { return PyString_FromString(s); }
inline PyObject *mv_text_interned(const char *s) { return PyString_InternFromString(s); }
inline PyObject *mv_int_from_long(long v) { return PyInt_FromLong(v); }
inline bool mv_is_text(PyObject *o) { return PyString_Check(o); }
inline bool mv_is_int(PyObject *o) { return PyInt_Check(o) || PyLong_Check(o); }
inline long mv_int_as_long(PyObject *o) { return PyInt_AsLong(o); }
inline const char *mv_text_as_utf8(PyObject *o) { return PyString_AsString(o); }
#endif

// Text that _pystring_to_c_string converts: a string, and on 2.7 also a unicode object
// (through the default encoding), as the interpreter's own "s" format takes it.
#if MV_PY3
inline bool mv_is_any_text(PyObject *o) { return PyUnicode_Check(o); }
#else
inline bool mv_is_any_text(PyObject *o) { return PyString_Check(o) || PyUnicode_Check(o); }
#endif

#ifdef _WIN32
// A text object of UTF-16 text (a unicode object in Python 2, whose Py_UNICODE is wchar_t
// on Windows); null with an error set.
inline PyObject *mv_text_from_wide(const wchar_t *w, Py_ssize_t n) {
#if MV_PY3
    return PyUnicode_FromWideChar(w, n);
#else
    return PyUnicode_FromUnicode((const Py_UNICODE *)w, n);
#endif
}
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

// The head of an opaque frame object: see frame_trace_slot.
#if MV_OPAQUE_FRAMES
struct mv_frame_head {
    PyObject_HEAD
    PyFrameObject *f_back;
    void *f_frame;
    PyObject *f_trace;
    int f_lineno;  // set by the interpreter for the trace function's call; 0 or less: ask
};
#endif

// The line number in the frame object's head, and where the code object stands in the
// interpreter frame it points to, as 3.11 to 3.13 lay them out: read directly, they spare
// the per-event path a call into the interpreter (and, for the code, a reference taken and
// given back). Other versions ask the interpreter.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000
#define MV_FRAME_LAYOUT_KNOWN 1
#if PY_VERSION_HEX < 0x030C0000
enum { kMvInterpreterFrameCodeSlot = 4 };  // after the function, globals, builtins and locals
#else
enum { kMvInterpreterFrameCodeSlot = 0 };  // f_code (3.12), f_executable (3.13)
#endif
#else
#define MV_FRAME_LAYOUT_KNOWN 0
#endif

inline PyCodeObject *frame_code(PyFrameObject *f) {
#if MV_FRAME_LAYOUT_KNOWN
    void *const *interpreter_frame = (void *const *)((mv_frame_head *)f)->f_frame;
    return (PyCodeObject *)interpreter_frame[kMvInterpreterFrameCodeSlot];
#elif PY_VERSION_HEX >= 0x03090000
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

inline int frame_lineno(PyFrameObject *f) {
#if MV_FRAME_LAYOUT_KNOWN
    // What the interpreter's own function answers first.
    int lineno = ((mv_frame_head *)f)->f_lineno;
    if (lineno > 0)
        return lineno;
#endif
    return PyFrame_GetLineNumber(f);
}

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
// events free of attribute lookups; with frame_refresh_lineno_for_trace below it is what the
// f_trace setter does, without its opcode-tracing branch, which the tracer never uses.
#if MV_OPAQUE_FRAMES
inline PyObject *&frame_trace_slot(PyFrameObject *f) { return ((mv_frame_head *)f)->f_trace; }
#else
inline PyObject *&frame_trace_slot(PyFrameObject *f) { return f->f_trace; }
#endif

inline PyObject *frame_trace(PyFrameObject *f) { return frame_trace_slot(f); }
inline bool frame_trace_is(PyFrameObject *f, PyObject *fn) { return frame_trace_slot(f) == fn; }

// Up to 3.9 a frame that has a trace function answers its line from f_lineno (for
// frame.f_lineno, stack listings and the tracebacks made through it), and the interpreter
// keeps that field up to date only at the frame's line events: a frame that ran untraced
// still holds its function's first line there. The f_trace setter writes the line the frame
// stands at into it before it sets a trace function; so must a direct write. A frame that
// has not started yet (its call event) stands at its first line already.
inline void frame_refresh_lineno_for_trace(PyFrameObject *f) {
#if PY_VERSION_HEX < 0x030A0000
    if (f->f_trace == nullptr && f->f_lasti >= 0)
        f->f_lineno = PyCode_Addr2Line(f->f_code, f->f_lasti);
#else
    (void)f;  // 3.10 on read the line from the instruction whenever no event has set it
#endif
}

// Sets f_trace to a new reference to fn (null clears it), and answers the old value, whose
// reference the caller now owns: its release can run Python code.
[[gnu::always_inline]] inline PyObject *frame_exchange_trace(PyFrameObject *f, PyObject *fn) {
    if (fn != nullptr)
        frame_refresh_lineno_for_trace(f);
    PyObject *old = frame_trace_slot(f);
    Py_XINCREF(fn);
    frame_trace_slot(f) = fn;
    return old;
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

// Moves the recursion limit of one thread by `frames` (negative: back), leaving the limit
// that sys.getrecursionlimit shows as it is. 3.12+ count Python frames and C calls apart,
// with a fixed limit for C calls: both get the room. A limit set meanwhile keeps the room,
// and it is taken back with it.
inline void recursion_room_add(PyThreadState *ts, int frames) {
#if PY_VERSION_HEX >= 0x030C0000
    ts->py_recursion_remaining += frames;
    ts->c_recursion_remaining += frames;
#elif PY_VERSION_HEX >= 0x030B0000
    ts->recursion_remaining += frames;
#else
    ts->recursion_depth -= frames;
#endif
}

// 3.8 lets a thread that has just hit the recursion limit make 50 more calls while it
// handles the error (`overflowed`), until a return takes its depth below the limit's
// low-water mark. Calls made inside the room return to depths the room has moved down,
// which would drop the program's flag under it: the room takes the flag away for its
// calls and gives it back at its end. 3.9 raises the flag only while it makes the error,
// and 3.10+ keep a counter of that kind (`recursion_headroom`); 2.7 has no such state.
inline int recursion_overflow_take(PyThreadState *ts) {
#if MV_PY3 && PY_VERSION_HEX < 0x03090000
    int overflowed = ts->overflowed;
    ts->overflowed = 0;
    return overflowed;
#else
    (void)ts;
    return 0;
#endif
}

inline void recursion_overflow_give_back(PyThreadState *ts, int overflowed) {
#if MV_PY3 && PY_VERSION_HEX < 0x03090000
    ts->overflowed = (char)overflowed;
#else
    (void)ts;
    (void)overflowed;
#endif
}

// The thread ident the thread state carries (what thread.get_ident answered on it).
inline long tstate_thread_ident(PyThreadState *ts) { return (long)ts->thread_id; }

// What tells a thread state from a later one made at the same address: the interpreter's
// serial number of thread states; 2.7 has none, and its thread ident stands in.
inline unsigned long long tstate_serial(PyThreadState *ts) {
#if MV_PY3
    return (unsigned long long)ts->id;
#else
    return (unsigned long long)ts->thread_id;
#endif
}

// Collections held back for a while. From 3.11 a walk up another thread's frames makes
// their frame objects as it goes, and an allocation can start a collection, whose
// finalizers run Python code; before 3.11 the frames are objects already and the walk
// allocates nothing.
#if PY_VERSION_HEX >= 0x030B0000
class NoCollection {
public:
    NoCollection() : was_enabled_(PyGC_Disable()) {}
    ~NoCollection() {
        if (was_enabled_)
            PyGC_Enable();
    }
    NoCollection(const NoCollection &) = delete;
    NoCollection &operator=(const NoCollection &) = delete;

private:
    int was_enabled_;
};
#else
class NoCollection {
public:
    NoCollection() {}  // user-provided: a guard that does nothing is not an unused variable
};
#endif

// ---------------------------------------------------------------------------------------
// The interpreter's import lock: the global, re-entrant lock that importlib takes around
// each meta-path finder's find_spec and while it makes a module's own lock, and that
// os.fork takes. calling_thread_holds_import_lock answers whether the calling thread holds
// it now. It is asked only by a thread about to wait for another thread, never per event.
//
// 3.12 and 3.13 keep the lock in the interpreter state (imports.lock), with the ident of
// its holder, which only the interpreter's own headers lay out: their internal ones. The
// holder's ident is set once the lock is taken and cleared before it is let go, both with
// the interpreter lock held, as this is read; it equals the calling thread's ident only
// while that thread holds the lock.
//
// From 3.11 the interpreter's frames (_PyInterpreterFrame, with their value stacks) are
// laid out only in the internal headers as well: see frame_stack_item.
#if PY_VERSION_HEX >= 0x030B0000
#define Py_BUILD_CORE 1
#if PY_VERSION_HEX < 0x030D0000
// 3.11's and 3.12's internal headers declare their atomics with C11's <stdatomic.h>, which
// C++17 does not have; without it they use plain integers and pointers of the same size and
// alignment, so the layout is the same. 3.12's collector header defines an inline function
// under the name of a macro of the public headers.
#undef HAVE_STD_ATOMIC
#undef _PyGC_FINALIZED
#endif
#include <internal/pycore_frame.h>
#if PY_VERSION_HEX >= 0x030C0000
#include <internal/pycore_interp.h>
#include <internal/pycore_runtime.h>
#endif
#undef Py_BUILD_CORE
#endif

#if PY_VERSION_HEX >= 0x030D0000
inline bool calling_thread_holds_import_lock() {
    return _PyRecursiveMutex_IsLockedByCurrentThread(&PyInterpreterState_Get()->imports.lock) != 0;
}
#elif PY_VERSION_HEX >= 0x030C0000
inline bool calling_thread_holds_import_lock() {
    return PyInterpreterState_Get()->imports.lock.thread == PyThread_get_thread_ident();
}
#elif MV_PY3
// 3.8 to 3.11 keep the holder in variables of their own import.c that nothing outside it
// can read: _imp.lock_held answers whether any thread holds the lock, and the one call
// that tells the holder (_PyImport_ReleaseLock) gives up a level of the lock when it says
// yes, the lock itself at the last level, where a thread waiting for the lock may take it
// before it could be taken back. What holds the lock while Python code runs is importlib's
// bootstrap itself, in three functions: the finder loop (_find_spec, around each finder),
// the making of a module's lock (_get_module_lock) and the weak-reference callback that
// drops a module's lock (cb). A thread inside one of them holds the lock, but for the few
// lines of these functions before they take it and after they let it go, importlib's own.
// Code that takes the lock itself (_imp.acquire_lock) is not seen.
inline bool code_holds_import_lock(PyCodeObject *code) {
    if (!PyUnicode_Check(code->co_filename) || !PyUnicode_Check(code->co_name) ||
        PyUnicode_CompareWithASCIIString(code->co_filename, "<frozen importlib._bootstrap>") != 0)
        return false;
    return PyUnicode_CompareWithASCIIString(code->co_name, "_find_spec") == 0 ||
           PyUnicode_CompareWithASCIIString(code->co_name, "_get_module_lock") == 0 ||
           PyUnicode_CompareWithASCIIString(code->co_name, "cb") == 0;
}

inline bool calling_thread_holds_import_lock() {
    // On 3.11 a frame object is made for a frame that has none yet; when that fails, the
    // walk ends there, and its error is not the program's.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    bool held = false;
    for (PyFrameObject *f = current_frame(); f != nullptr && !held; f = frame_f_back(f))
        held = code_holds_import_lock(frame_code(f));
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return held;
}
#else
// 2.7 holds the lock for a whole import, the module's body included, and keeps its holder
// in variables of its import.c as 3.8 to 3.11 do, with no importlib frames to tell it by.
// The POSIX build never asks: every thread has ident 1 there, so no thread ever waits for
// another one's stop.
inline bool calling_thread_holds_import_lock() { return false; }
#endif

// ---------------------------------------------------------------------------------------
// Signal handlers run by the tracer: the main thread runs those that are due (other threads
// never run them); 0, or -1 with the exception a handler raised. From 3.12 the
// interpreter's PyErr_CheckSignals also runs a collection that is due, whose finalizers
// would then run inside the trace function, where they are not traced: it is called only
// in the main thread and once a signal has come, which the runtime's state tells.
inline int run_due_signal_handlers() {
#if PY_VERSION_HEX >= 0x030D0000
    if (__atomic_load_n(&_PyRuntime.signals.is_tripped, __ATOMIC_RELAXED) == 0 ||
        PyThread_get_thread_ident() != _PyRuntime.main_thread)
        return 0;
#elif PY_VERSION_HEX >= 0x030C0000
    // Without C11's atomics in C++ the flag is a plain integer in a struct (see above).
    if (__atomic_load_n(&_PyRuntime.signals.is_tripped._value, __ATOMIC_RELAXED) == 0 ||
        PyThread_get_thread_ident() != _PyRuntime.main_thread)
        return 0;
#endif
    return PyErr_CheckSignals();
}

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
// Evaluating code in a frame (breakpoint conditions) and the import hook.

// A new reference to the mapping that code evaluated in the frame takes as its locals,
// holding the current values of the frame's variables; null with an error set. Up to 3.12
// it is the frame's locals dictionary, refreshed from the fast locals (nothing written to
// it reaches the variables); from 3.13 a function frame gives a proxy that reads and writes
// the variables themselves, as frame.f_locals does.
inline PyObject *frame_locals_for_eval(PyFrameObject *f) {
#if PY_VERSION_HEX >= 0x030B0000
    return PyFrame_GetLocals(f);
#else
#if MV_PY3
    if (PyFrame_FastToLocalsWithError(f) < 0)
        return nullptr;
#else
    PyFrame_FastToLocals(f);
#endif
    if (f->f_locals == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    Py_INCREF(f->f_locals);
    return f->f_locals;
#endif
}

// Runs a code object made by Py_CompileStringFlags with the given mappings.
inline PyObject *mv_eval_code(PyObject *code, PyObject *globals, PyObject *locals) {
#if MV_PY3
    return PyEval_EvalCode(code, globals, locals);
#else
    return PyEval_EvalCode((PyCodeObject *)code, globals, locals);
#endif
}

// The builtins dictionary of a frame (borrowed: the frame keeps it).
inline PyObject *frame_builtins_borrowed(PyFrameObject *f) {
#if MV_OPAQUE_FRAMES
    PyObject *b = PyFrame_GetBuiltins(f);
    Py_DECREF(b);
    return b;
#else
    return f->f_builtins;
#endif
}

// Whether the thread has an interpreter-level trace function of any kind.
inline bool tstate_has_trace_function(PyThreadState *ts) { return ts->c_tracefunc != nullptr; }
// Whether fn is the thread's interpreter-level trace function.
inline bool tstate_trace_function_is(PyThreadState *ts, Py_tracefunc fn) { return ts->c_tracefunc == fn; }

// The module name the import hook shows as its own, as the interpreter's __import__ does.
#if MV_PY3
#define MV_BUILTINS_MODULE_NAME "builtins"
#else
#define MV_BUILTINS_MODULE_NAME "__builtin__"
#endif

// The values of a mapping (sys.modules) as a new list: 2.7 asks its "values" method, 3.x
// the mapping protocol. Null with an error set.
inline PyObject *mv_mapping_values(PyObject *o) {
#if MV_PY3
    return PyMapping_Values(o);
#else
    return PyObject_CallMethod(o, (char *)"values", nullptr);
#endif
}

// A dictionary's item (borrowed) or null; a failed lookup (an unhashable key) leaves its
// error set. 3.x asks for the error, which 3.13's PyDict_GetItem would print as unraisable;
// 2.7's PyDict_GetItem drops it silently, and storing the key raises it again.
inline PyObject *mv_dict_get_item_with_error(PyObject *d, PyObject *key) {
#if MV_PY3
    return PyDict_GetItemWithError(d, key);
#else
    return PyDict_GetItem(d, key);
#endif
}

// The number of items of a dictionary, read from the object (2.7 has no macro for it).
inline Py_ssize_t mv_dict_size(PyObject *d) {
#if MV_PY3
    return PyDict_GET_SIZE(d);
#else
    return ((PyDictObject *)d)->ma_used;
#endif
}

// Whether two objects compare equal: 2.7's three-way comparison, 3.x's rich comparison.
// 1 or 0, -1 with an error set.
inline int mv_objects_equal(PyObject *a, PyObject *b) {
#if MV_PY3
    return PyObject_RichCompareBool(a, b, Py_EQ);
#else
    int c = PyObject_Compare(a, b);
    if (PyErr_Occurred())
        return -1;
    return c == 0 ? 1 : 0;
#endif
}

// ---------------------------------------------------------------------------------------
// Module creation.
// The entry point is exported: on Windows it is the library's only export.
#ifdef _WIN32
#define MV_EXPORT __declspec(dllexport)
#else
#define MV_EXPORT __attribute__((visibility("default")))
#endif
// A global that the module does not export (on POSIX every other one is), so that the
// per-event path reads it without going through the global offset table. Windows
// exports nothing else anyway.
#ifdef _WIN32
#define MV_INTERNAL
#else
#define MV_INTERNAL __attribute__((visibility("hidden")))
#endif
// The functions that run at every event or every hit of a breakpoint are laid out together
// (the compiler's section for hot code), away from the rest of the module: fewer lines of
// the instruction cache are taken from the program's own code.
#define MV_HOT __attribute__((hot))
#define MV_MODINIT_NAME2(prefix, name) prefix##name
#define MV_MODINIT_NAME(prefix, name) MV_MODINIT_NAME2(prefix, name)
#if MV_PY3
#define MV_MODINIT_FUNC extern "C" MV_EXPORT PyObject *MV_MODINIT_NAME(PyInit_, MV_MODULE_NAME)(void)
#else
#define MV_MODINIT_FUNC extern "C" MV_EXPORT void MV_MODINIT_NAME(init, MV_MODULE_NAME)(void)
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

// ---------------------------------------------------------------------------------------
// Byte code and frames as the exception handler analysis reads them. The interpreters have
// three shapes: 2.7 (instructions of 1 or 3 bytes; try/except pushes a SETUP_EXCEPT block),
// 3.8 to 3.10 (word code; try/except, try/finally and with push SETUP_FINALLY blocks) and
// 3.11 on (no block stack: the handlers are listed in co_exceptiontable, and the code carries
// inline caches). Each shape has its own source file, which reads the opcode numbers from
// its interpreter's opcode.h; what varies within a shape is here.

#if PY_VERSION_HEX >= 0x030B0000
#define MV_CODE_EXCEPTION_TABLE 1
#else
#define MV_CODE_EXCEPTION_TABLE 0
#endif
#define MV_CODE_BLOCK_STACK (!MV_CODE_EXCEPTION_TABLE)
// Two bytes an instruction, EXTENDED_ARG adding 8 bits; else 2.7's 1 or 3 bytes and 16 bits.
#define MV_CODE_WORDCODE MV_PY3

// Bytes in one unit of a block's handler offset and of an absolute jump (3.10 counts code
// units).
constexpr int kMvCodeJumpUnit = PY_VERSION_HEX >= 0x030A0000 ? 2 : 1;
// LOAD_GLOBAL (3.11 on) and LOAD_ATTR (3.12 on) keep a flag in the low bit of the argument.
constexpr int kMvLoadGlobalNameShift = PY_VERSION_HEX >= 0x030B0000 ? 1 : 0;
constexpr int kMvLoadAttrNameShift = PY_VERSION_HEX >= 0x030C0000 ? 1 : 0;

// Offset in bytes of the instruction the frame is executing, -1 before its first one.
inline int frame_lasti_offset(PyFrameObject *f) {
#if PY_VERSION_HEX >= 0x030B0000
    return PyFrame_GetLasti(f);
#elif PY_VERSION_HEX >= 0x030A0000
    return f->f_lasti < 0 ? -1 : f->f_lasti * 2;
#else
    return f->f_lasti;
#endif
}

#if MV_CODE_BLOCK_STACK
inline int frame_block_count(PyFrameObject *f) { return f->f_iblock; }
inline int frame_block_type(PyFrameObject *f, int i) { return f->f_blockstack[i].b_type; }
// Offset in bytes of the block's handler.
inline long frame_block_handler(PyFrameObject *f, int i) { return (long)f->f_blockstack[i].b_handler * kMvCodeJumpUnit; }
// The depth of the value stack when the block was set up, which an exception unwinds to.
inline int frame_block_level(PyFrameObject *f, int i) { return f->f_blockstack[i].b_level; }
#endif

// Item i of a frame's value stack, counted from its bottom (borrowed). Only an item below
// the stack's current depth is one: above it lie the stale pointers of items popped.
inline PyObject *frame_stack_item(PyFrameObject *f, int i) {
#if PY_VERSION_HEX >= 0x030B0000
    _PyInterpreterFrame *frame = (_PyInterpreterFrame *)((mv_frame_head *)f)->f_frame;
    return frame->localsplus[frame_code(f)->co_nlocalsplus + i];
#else
    return f->f_valuestack[i];
#endif
}

// Whether the code is that of a generator, a coroutine or an asynchronous generator: code
// whose frame the interpreter resumes, and closes, from its own C code.
inline bool code_is_resumable(PyCodeObject *co) {
#if MV_PY3
    return (co->co_flags & (CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR)) != 0;
#else
    return (co->co_flags & CO_GENERATOR) != 0;
#endif
}

// Whether the interpreter's C code may stand between a running frame and the frame it
// returns to: a frame that C code called (a builtin's iteration, an attribute lookup, a
// generator resumed or closed from C). 3.11 flags the first frame of each run of its
// evaluation loop as its entry; 3.12 on put an entry frame of the C stack before it. A
// frame that Python code called directly has neither. 2.7 to 3.10 do not tell the two
// apart: any frame may have been called from C. So may a frame whose run has ended.
inline bool frame_maybe_called_from_c(PyFrameObject *f) {
#if PY_VERSION_HEX >= 0x030B0000
    _PyInterpreterFrame *frame = (_PyInterpreterFrame *)((mv_frame_head *)f)->f_frame;
    if (frame->owner == FRAME_OWNED_BY_FRAME_OBJECT)
        return true;
#if PY_VERSION_HEX >= 0x030C0000
    return frame->previous == nullptr || frame->previous->owner == FRAME_OWNED_BY_CSTACK;
#else
    return frame->is_entry;
#endif
#else
    (void)f;
    return true;
#endif
}

// Whether a StopIteration that leaves a generator's frame ends the generator, as the end of
// its iteration (2.7); 3.x turns it into a RuntimeError.
constexpr bool kMvGeneratorEndsAtStopIteration = !MV_PY3;

// The exception that ends an asynchronous iteration (borrowed); null on 2.7, which has none.
inline PyObject *mv_stop_async_iteration_type() {
#if MV_PY3
    return PyExc_StopAsyncIteration;
#else
    return nullptr;
#endif
}

// Whether what frame_f_back answers for the frame can no longer change. A function's frame
// keeps the caller it was called from for good. The frame of a generator or coroutine has
// the frame that resumes it as its caller while it runs and none while it is suspended
// (before 3.11 the interpreter sets and clears its f_back as it resumes it; from 3.11 the
// caller is the frame below it on the thread's stack), until it has finished: 3.8 to 3.10
// then leave f_back null, 3.11 on keep the last caller in it once the frame object holds
// the frame's data. 2.7 does not tell a running generator's frame from a finished one.
inline bool frame_back_settled(PyFrameObject *f) {
    if (!code_is_resumable(frame_code(f)))
        return true;
#if PY_VERSION_HEX >= 0x030B0000
    return ((_PyInterpreterFrame *)((mv_frame_head *)f)->f_frame)->owner == FRAME_OWNED_BY_FRAME_OBJECT;
#elif PY_VERSION_HEX >= 0x030A0000
    return f->f_state == FRAME_RETURNED || f->f_state == FRAME_RAISED || f->f_state == FRAME_CLEARED;
#elif MV_PY3
    return !f->f_executing && f->f_stacktop == nullptr;
#else
    return false;
#endif
}

// Whether the frame runs: it stands on a thread's stack, started and neither returned nor
// suspended at a yield (a frame that waits for the one it called runs too). The interpreter
// holds a reference to a frame for as long as it runs. A frame in the middle of its own
// return or yield event (or, on 3.10, of unwinding an exception) may answer false; it never
// answers true once the frame has returned or yielded. 2.7 keeps nothing that tells (its
// frames look the same before and after their return): MV_FRAME_RUNNING_KNOWN is 0 there
// and the function is not defined.
#define MV_FRAME_RUNNING_KNOWN MV_PY3
#if PY_VERSION_HEX >= 0x030B0000
inline bool frame_is_running(PyFrameObject *f) {
    _PyInterpreterFrame *frame = (_PyInterpreterFrame *)((mv_frame_head *)f)->f_frame;
    if (frame->owner == FRAME_OWNED_BY_THREAD)
        return true;
    if (frame->owner != FRAME_OWNED_BY_GENERATOR)
        return false;
    return _PyFrame_GetGenerator(frame)->gi_frame_state == FRAME_EXECUTING;
}
#elif PY_VERSION_HEX >= 0x030A0000
inline bool frame_is_running(PyFrameObject *f) { return f->f_state == FRAME_EXECUTING; }
#elif MV_PY3
inline bool frame_is_running(PyFrameObject *f) { return f->f_executing != 0; }
#endif

// Calls fn with each frame object of the thread's stack from f (a running frame) outward,
// and makes none: from 3.11 a frame whose object nobody has asked for has none, and is
// passed over (nothing can hold it). Runs no Python code and allocates nothing.
template <typename Fn> inline void for_each_frame_object_outward(PyFrameObject *f, Fn fn) {
#if PY_VERSION_HEX >= 0x030B0000
    fn((PyObject *)f);
    for (_PyInterpreterFrame *frame = ((_PyInterpreterFrame *)((mv_frame_head *)f)->f_frame)->previous;
         frame != nullptr; frame = frame->previous) {
        if (frame->frame_obj != nullptr && !_PyFrame_IsIncomplete(frame))
            fn((PyObject *)frame->frame_obj);
    }
#else
    for (; f != nullptr; f = f->f_back)
        fn((PyObject *)f);
#endif
}

// The depth of the frame's value stack where the interpreter has written it down, else -1.
// Every version from 3.10 writes it for the trace function's call at a line event of the
// frame, which is when it is read. 3.11 on also write it at some other events and as the
// frame calls Python code; 3.10 and 3.12 on clear it once the frame runs on, 3.11 leaves it
// as it was: a depth read from a 3.11 frame is current only during a line event of it.
inline int frame_stack_depth(PyFrameObject *f) {
#if PY_VERSION_HEX >= 0x030B0000
    _PyInterpreterFrame *frame = (_PyInterpreterFrame *)((mv_frame_head *)f)->f_frame;
    int depth = frame->stacktop - frame_code(f)->co_nlocalsplus;
    return frame->stacktop < 0 || depth < 0 ? -1 : depth;
#elif PY_VERSION_HEX >= 0x030A0000
    return f->f_stackdepth;
#else
    (void)f;
    return -1;
#endif
}

// A new reference to the byte code of `co` as the compiler made it (3.11 on: without the
// instructions the interpreter rewrote for speed or for monitoring), or null without an error.
inline PyObject *code_bytes(PyCodeObject *co) {
#if PY_VERSION_HEX >= 0x030B0000
    PyObject *b = PyCode_GetCode(co);
    if (b == nullptr)
        PyErr_Clear();
    return b;
#else
    Py_XINCREF(co->co_code);
    return co->co_code;
#endif
}

// The bytes of exactly a byte string (str in 2.7, bytes in 3.x).
inline bool mv_exact_bytes(PyObject *o, const unsigned char **data, Py_ssize_t *len) {
#if MV_PY3
    if (o == nullptr || !PyBytes_CheckExact(o))
        return false;
    *data = (const unsigned char *)PyBytes_AS_STRING(o);
    *len = PyBytes_GET_SIZE(o);
#else
    if (o == nullptr || !PyString_CheckExact(o))
        return false;
    *data = (const unsigned char *)PyString_AS_STRING(o);
    *len = PyString_GET_SIZE(o);
#endif
    return true;
}

#if MV_CODE_EXCEPTION_TABLE
// The code's exception table (borrowed bytes).
inline PyObject *code_exception_table(PyCodeObject *co) { return co->co_exceptiontable; }
#endif

// The name of fast local `i` of `co` (borrowed), or null.
inline PyObject *code_local_name(PyCodeObject *co, long i) {
#if PY_VERSION_HEX >= 0x030B0000
    PyObject *names = co->co_localsplusnames;
#else
    PyObject *names = co->co_varnames;
#endif
    if (names == nullptr || !PyTuple_Check(names) || i < 0 || i >= PyTuple_GET_SIZE(names))
        return nullptr;
    return PyTuple_GET_ITEM(names, i);
}

// A new reference to the value of fast local `i` of a frame, or null (unbound, unknown; no
// error left).
inline PyObject *frame_fast_local(PyFrameObject *f, long i) {
    PyObject *name = code_local_name(frame_code(f), i);
    if (name == nullptr)
        return nullptr;
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *value = PyFrame_GetVar(f, name);
    if (value == nullptr)
        PyErr_Clear();
    return value;
#elif PY_VERSION_HEX >= 0x030B0000
    PyObject *locals = PyFrame_GetLocals(f);
    if (locals == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *value = PyDict_Check(locals) ? PyDict_GetItem(locals, name) : nullptr;
    Py_XINCREF(value);
    Py_DECREF(locals);
    return value;
#else
    PyObject *value = f->f_localsplus[i];
    Py_XINCREF(value);
    return value;
#endif
}

// New references to the mappings LOAD_NAME reads, or null when the frame has none: its
// locals (only code that runs with a locals mapping has them) and its builtins.
inline PyObject *frame_name_locals(PyFrameObject *f) {
#if PY_VERSION_HEX >= 0x030B0000
    if (frame_code(f)->co_flags & CO_OPTIMIZED)
        return nullptr;
    PyObject *locals = PyFrame_GetLocals(f);
    if (locals == nullptr)
        PyErr_Clear();
    return locals;
#else
    Py_XINCREF(f->f_locals);
    return f->f_locals;
#endif
}

inline PyObject *frame_builtins(PyFrameObject *f) {
#if PY_VERSION_HEX >= 0x030B0000
    return PyFrame_GetBuiltins(f);
#else
    Py_XINCREF(f->f_builtins);
    return f->f_builtins;
#endif
}

// A new tuple (type, value, traceback) of the exception the calling thread is handling,
// None for each part that is unset; null with an error set when it cannot be made.
inline PyObject *handled_exception_triple() {
    PyObject *items[3];
#if MV_PY3
    PyErr_GetExcInfo(&items[0], &items[1], &items[2]);
#else
    PyThreadState *ts = PyThreadState_Get();
    items[0] = ts->exc_type;
    items[1] = ts->exc_value;
    items[2] = ts->exc_traceback;
    for (PyObject *item : items)
        Py_XINCREF(item);
#endif
    PyObject *triple = PyTuple_New(3);
    for (int i = 0; i < 3; ++i) {
        PyObject *item = items[i] != nullptr ? items[i] : Py_None;
        if (items[i] == nullptr)
            Py_INCREF(Py_None);
        if (triple != nullptr)
            PyTuple_SET_ITEM(triple, i, item);
        else
            Py_DECREF(item);
    }
    return triple;
}

// ---------------------------------------------------------------------------------------
// What freeing an object does (see release_may_run_code): the kinds of objects whose
// deallocation runs no code of its own and only gives up the references that the type's
// traversal (tp_traverse) visits.

// An object that holds no references to other objects: a number, a string.
inline bool object_holds_nothing(PyObject *o) {
    PyTypeObject *type = Py_TYPE(o);
#if MV_PY3
    return type == &PyLong_Type || type == &PyFloat_Type || type == &PyComplex_Type || type == &PyUnicode_Type ||
           type == &PyBytes_Type || type == &PyBool_Type;
#else
    return type == &PyInt_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyComplex_Type ||
           type == &PyString_Type || type == &PyUnicode_Type || type == &PyBool_Type;
#endif
}

// A finalizer (__del__ or its C counterparts) or weak references whose callbacks run when
// the object goes.
inline bool object_has_finalizer_or_weakrefs(PyObject *o) {
    PyTypeObject *type = Py_TYPE(o);
#if MV_PY3
    if (type->tp_finalize != nullptr)
        return true;
    // 3.12 on keep the list of heap types' instances before the object (a negative offset).
    Py_ssize_t offset = type->tp_weaklistoffset;
#else
    Py_ssize_t offset = PyType_SUPPORTS_WEAKREFS(type) ? type->tp_weaklistoffset : 0;
#endif
    if (type->tp_del != nullptr)
        return true;
    return offset != 0 && *(PyObject **)((char *)o + offset) != nullptr;
}

// An exception object laid out as BaseException (an exception class written in Python, or
// one of the interpreter's that adds no fields), without finalizer or weak references: its
// deallocation gives up its attributes, arguments, traceback, context and cause, which its
// traversal visits, and, for a class written in Python, its instance attributes and slots.
inline bool exception_frees_plainly(PyObject *o) {
    PyTypeObject *type = Py_TYPE(o);
    if (!PyType_FastSubclass(type, Py_TPFLAGS_BASE_EXC_SUBCLASS) || object_has_finalizer_or_weakrefs(o))
        return false;
    PyTypeObject *base = type;
    while (base != nullptr && (base->tp_flags & Py_TPFLAGS_HEAPTYPE))
        base = base->tp_base;
    return base != nullptr && base->tp_dealloc == ((PyTypeObject *)PyExc_BaseException)->tp_dealloc;
}

// Containers that only give up their items, and frames that only give up what their
// traversal visits (3.13 frames have two dictionaries that it may not visit: a frame that
// holds one is not counted). 3.12 on tell the watchers of a dictionary (C callbacks of any
// module) as it goes: a dictionary is not one of them there.
inline bool container_frees_plainly(PyObject *o) {
    PyTypeObject *type = Py_TYPE(o);
    if (type == &PyFrame_Type) {
#if PY_VERSION_HEX >= 0x030D0000
        return ((PyFrameObject *)o)->f_extra_locals == nullptr && ((PyFrameObject *)o)->f_locals_cache == nullptr;
#else
        return true;
#endif
    }
    return type == &PyTuple_Type || type == &PyList_Type || type == &PySet_Type || type == &PyFrozenSet_Type ||
           type == &PyCell_Type || type == &PyTraceBack_Type
#if PY_VERSION_HEX < 0x030C0000
           || type == &PyDict_Type
#endif
        ;
}

// Whether matching an exception type against `item` (PyErr_GivenExceptionMatches) runs no
// Python code. 3.x compares types by their MRO; 2.7 asks a class's __subclasscheck__,
// which only a metaclass other than type can write in Python.
inline bool exception_match_runs_no_code(PyObject *item) {
#if MV_PY3
    (void)item;
    return true;
#else
    if (PyTuple_Check(item)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(item); ++i) {
            if (!exception_match_runs_no_code(PyTuple_GET_ITEM(item, i)))
                return false;
        }
        return true;
    }
    return !PyType_Check(item) || Py_TYPE(item) == &PyType_Type;
#endif
}

// A new reference to the value an object's own attributes hold under `name` (its instance
// dictionary, or from 3.11 the values kept without one), or null, with no error left. Runs no
// Python code where the object's type has no attribute of that name (no descriptor to call)
// and its dictionary has only strings as keys; the dictionary is not made where the
// interpreter keeps the values without one.
inline PyObject *instance_attribute(PyObject *obj, PyObject *name) {
#if MV_PY3
    PyObject *value = _PyObject_GenericGetAttrWithDict(obj, name, nullptr, 1);
    if (value == nullptr)
        PyErr_Clear();
    return value;
#else
    PyObject **dict = _PyObject_GetDictPtr(obj);
    PyObject *value = dict != nullptr && *dict != nullptr && PyDict_Check(*dict) ? PyDict_GetItem(*dict, name) : nullptr;
    Py_XINCREF(value);
    return value;
#endif
}

// The value an exception was raised with when that was a plain str (borrowed), else null.
// 2.7 hands a trace function the value as raised; 3.x hands it the instance made from it,
// whose only argument is that value.
inline PyObject *exc_raised_text(PyObject *value) {
    if (value == nullptr)
        return nullptr;
    if (mv_is_text_exact(value))
        return value;
#if MV_PY3
    if (PyExceptionInstance_Check(value)) {
        PyObject *args = ((PyBaseExceptionObject *)value)->args;
        if (args != nullptr && PyTuple_CheckExact(args) && PyTuple_GET_SIZE(args) == 1 &&
            mv_is_text_exact(PyTuple_GET_ITEM(args, 0)))
            return PyTuple_GET_ITEM(args, 0);
    }
#endif
    return nullptr;
}

// 3.12 passes None instead of null as the argument of the return event of a frame left by
// an exception; 3.13 passes null again.
#define MV_UNWIND_RETURN_MAY_PASS_NONE (PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000)

// The line of the standard library's sre_parse.py whose IndexError ends every iteration
// over a parsed pattern, in the one version with such a line (2.7.18: SubPattern's
// __getitem__); 0 for none.
constexpr int kMvSreParseNoisyLine = MV_PY3 ? 0 : 145;

#endif
