// The module's face toward Python: module creation, the function table and the simple
// setters and interpreter wrappers. Everything else only parses and calls into the
// concern files.
#include "bpops.h"
#include "conames.h"
#include "dbgcommon.h"
#include "dprintf.h"
#include "exceptops.h"
#include "ioops.h"
#include "pycompat.h"
#include "pyref.h"
#include "threadops.h"
#include "tracercore.h"

#include <cstdlib>
#include <cwchar>

#ifndef MV_MODULE_NAME
#error "MV_MODULE_NAME must name the module (morvantile<major><minor>cyg, or the Windows name)"
#endif
// MV_STR expands its argument before MV_STR2 stringizes it, so MV_STR(MV_MODULE_NAME) gives the
// text of the module name the build defines; MV_STR2(MV_MODULE_NAME) alone would give the literal
// "MV_MODULE_NAME".
#define MV_STR2(x) #x
#define MV_STR(x) MV_STR2(x)

// The module object made by the init function at the end of the file; null until that function has
// run, and also null if module creation there fails.
PyObject *gModuleSelf = nullptr;

#if MV_PY3
// Filled during Python 3 module creation with the first of the UCS2, UCS4 and plain
// PyUnicode_FromString symbols that lookup_python_function finds; if none is found, module
// creation fails.
tUnicodeFromStringFn gPtrTo_PyUnicode_FromString = nullptr;
// Filled by the same kind of lookup for the FromFormatV variants, but module creation goes on when
// none is found, so this pointer can stay null after a successful import.
tUnicodeFromFormatVFn gPtrTo_PyUnicode_FormatV = nullptr;
#endif

// ---------------------------------------------------------------------------------------
// The simple setters and wrappers.

static PyObject *_tracer_set_autoquit(PyObject *self, PyObject *args) {
    // PyArg_ParseTuple writes the int straight into gSelf.autoquit; on bad arguments it has
    // already set a TypeError, and returning null passes that error to the caller. The text after
    // the colon names the function in that message.
    if (!PyArg_ParseTuple(args, "i:set_autoquit", &gSelf.autoquit))
        return nullptr;
    // Py_RETURN_NONE takes a new reference to None before returning it, as every function in the
    // table must return a new reference or null.
    Py_RETURN_NONE;
}

static PyObject *_tracer_set_idle_period(PyObject *self, PyObject *args) {
    float period;
    // "f" converts any Python number to a C float, so an int such as 2 is accepted and arrives as
    // 2.0.
    if (!PyArg_ParseTuple(args, "f:tracer_set_idle_period", &period))
        return nullptr;
    // The float goes to set_idle_period unchanged; this wrapper does not check it for zero or
    // negative values.
    set_idle_period(period);
    Py_RETURN_NONE;
}

static PyObject *_tracer_set_debug_all_threads(PyObject *self, PyObject *args) {
    // Same pattern as set_autoquit: the parsed int lands directly in gSelf.debug_all_threads, and
    // any int is accepted, not only 0 and 1.
    if (!PyArg_ParseTuple(args, "i:set_debug_all_threads", &gSelf.debug_all_threads))
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject *get_tracing(PyObject *self, PyObject *args) {
    // A format with no units before the colon accepts only an empty argument tuple; passing any
    // argument raises TypeError.
    if (!PyArg_ParseTuple(args, ":get_tracing"))
        return nullptr;
    // Tracing counts as active when the thread_data table holds at least one entry, so two traced
    // threads (numEntries 2) give 1 and an empty table gives 0; the count is reduced to 0 or 1
    // before conversion.
    return mv_int_from_long(gSelf.thread_data.numEntries != 0 ? 1 : 0);
}

static PyObject *add_to_tstate_tracing(PyObject *self, PyObject *args) {
    int value;
    // Parsed as a C int, so a negative value such as -1 is accepted and lowers the depth.
    if (!PyArg_ParseTuple(args, "i:add_to_tstate_tracing", &value))
        return nullptr;
    // The change applies only to the thread state of the thread making the call, as returned by
    // PyThreadState_Get, never to another thread's state.
    tracing_depth_add(PyThreadState_Get(), value);
    Py_RETURN_NONE;
}

static PyObject *_tracer_locals_to_fast(PyObject *self, PyObject *args) {
    PyObject *frame;
    // "O!" rejects with TypeError any object that is not of the frame type or a subtype, so the
    // cast below only sees frame objects.
    if (!PyArg_ParseTuple(args, "O!:locals_to_fast", &PyFrame_Type, &frame))
        return nullptr;
    // Passes 0 for clear; PyFrame_LocalsToFast below is the only function in the table that lets
    // the caller choose that flag.
    frame_locals_to_fast((PyFrameObject *)frame, 0);
    Py_RETURN_NONE;
}

static PyObject *PyFrame_LocalsToFastWrap(PyObject *self, PyObject *args) {
    PyObject *frame;
    int clear;
    // Takes the frame with the same "O!" type check as locals_to_fast, plus the caller's clear
    // flag as an int.
    if (!PyArg_ParseTuple(args, "O!i:PyFrame_LocalsToFast", &PyFrame_Type, &frame, &clear))
        return nullptr;
    // The caller's flag is handed on unchanged, so any nonzero int counts as set, exactly as 1
    // would.
    frame_locals_to_fast((PyFrameObject *)frame, clear);
    Py_RETURN_NONE;
}

#if !MV_PY3
static PyObject *wrap_PyFile_SetEncoding(PyObject *self, PyObject *args) {
    PyObject *file;
    char *encoding;
    // "s" yields a char pointer into the string argument's own buffer, which stays valid for this
    // call because the argument tuple holds the object.
    if (!PyArg_ParseTuple(args, "Os", &file, &encoding))
        return nullptr;
    // The interpreter's function reads the object as a file without looking: anything else
    // would be written through as if it were one.
    if (!PyFile_Check(file)) {
        PyErr_SetString(PyExc_TypeError, "PyFile_SetEncoding requires a file object");
        return nullptr;
    }
    // A zero result counts as failure; null is returned so the interpreter's own error reaches the
    // caller.
    if (!PyFile_SetEncoding(file, encoding))
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject *wrap_PyFile_WriteObject(PyObject *self, PyObject *args) {
    PyObject *obj, *file;
    int flags;
    // flags is passed unchanged to PyFile_WriteObject; with Py_PRINT_RAW it writes str() of the
    // object, otherwise repr().
    if (!PyArg_ParseTuple(args, "OOi", &obj, &file, &flags))
        return nullptr;
    // Any nonzero result counts as failure, and the exception PyFile_WriteObject set is passed on
    // by returning null.
    if (PyFile_WriteObject(obj, file, flags) != 0)
        return nullptr;
    Py_RETURN_NONE;
}
#endif

#ifdef _WIN32
// The Windows-only functions: the platform's answers (ioops_win.cpp) as text objects.

static PyObject *WrapGetUserName(PyObject *self, PyObject *args) {
    // Any arguments are accepted and ignored.
    wchar_t *name = GetUserNameText(255);
    // The name buffer comes from GetUserNameText and is owned here, so it is released with free in
    // this block on every path that gets one.
    if (name != nullptr) {
        // wcslen gives the length without the terminating NUL, so the text object holds only the
        // name's characters.
        PyObject *text = mv_text_from_wide(name, (Py_ssize_t)wcslen(name));
        // Freed before text is checked, so neither a successful nor a failed conversion leaks the
        // buffer.
        free(name);
        if (text != nullptr)
            return text;
    }
    // A failed text creation has set its own error.
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_OSError, "Unable to get user name");
    // Reached when no name was obtained or the conversion failed; the OSError is set only when
    // nothing is pending, so a conversion error is kept.
    return nullptr;
}

static PyObject *GetUserAppDataPath(PyObject *self, PyObject *args) {
    // Unlike WrapGetUserName, this function rejects any argument with TypeError.
    if (!PyArg_ParseTuple(args, ":GetUserAppDataPath"))
        return nullptr;
    // A fixed wide buffer filled by GetAppDataPathText; the wcslen below counts on it holding a
    // NUL-terminated path when that call reports success.
    wchar_t path[261];
    // A failed lookup gives None rather than an exception, so callers must test for None instead
    // of catching an error.
    if (!GetAppDataPathText(path))
        Py_RETURN_NONE;
    // The conversion's null result, with its exception, is returned directly.
    return mv_text_from_wide(path, (Py_ssize_t)wcslen(path));
}
#endif

// ---------------------------------------------------------------------------------------
// The function table, in its fixed order; a build leaves out only what it lacks.

#define MV_FN(fn) ((PyCFunction)(void (*)(void))(fn))

// Every module function runs as a step of the tracer (see pyref.h), but for four: the
// wait for input, which holds nothing of the tracer's for as long as it waits, the import
// hook, whose import runs the program's code, and the two trace functions, whose events
// take their steps around the wait for the tracer mutex.
template <PyObject *(*Fn)(PyObject *, PyObject *)>
static PyObject *as_step(PyObject *self, PyObject *args) {
    // The named local lives until the function returns, so whatever tTracerStep does when it is
    // built and destroyed happens around the whole call of Fn, argument parsing and error paths
    // included; an unnamed temporary would be destroyed at the end of its own statement, before Fn
    // ran.
    tTracerStep step;
    // Fn is a template argument, so each wrapped function gets its own instantiation with the
    // two-parameter signature of a METH_VARARGS function.
    return Fn(self, args);
}
// Takes the address of that instantiation and casts it like MV_FN; going through void (*)(void) is
// the usual way to convert between function pointer types without GCC's cast-function-type
// warning.
#define MV_STEP(fn) MV_FN(as_step<fn>)

// The interpreter reads entries until the all-null sentinel at the end. Only __import__ uses
// METH_KEYWORDS, so its function gets a third, keyword argument and cannot be wrapped by the
// two-parameter as_step. Names seen from Python can differ from the C names, as is_internal_frame
// maps to is_internal_frame_wrap.
static PyMethodDef TracerMethods[] = {
    {"init", MV_STEP(_tracer_init), METH_VARARGS,
     "Initialize the tracer:  This must be called before using other\nfunctions in this module!  Pass in: idle "
     "period, \nexception mode (0=never stop, 1=always stop, 2=stop on unhandled only),\ninstall thread hooks "
     "callback, idle callback, line callback, return callback,\nand exception callback.\nCurrently there is also a "
     "default_import parameter which should get\n__builtins__['__import__'] until we can access this correctly on "
     "the C side"},
    {"reset", MV_STEP(_tracer_reset), METH_VARARGS, "Reset the debug tracer core to blank initial state"},
    {"destroy", MV_STEP(_tracer_destroy), METH_VARARGS,
     "Clear all info from the tracer core and reset environment to initial state"},
    {"set_autoquit", MV_STEP(_tracer_set_autoquit), METH_VARARGS,
     "Set the autoquit flag.  Set autoquit to 0 to prevent automatic\ndropping of the debug connection when the "
     "bottom frame is reached (as\nshould be done in embedded scripting, where the bottom frame is\njust the end of "
     "a single script invocation)."},
    {"set_idle_period", MV_STEP(_tracer_set_idle_period), METH_VARARGS,
     "Set the idle period (in seconds):  The idle call back is called this often"},
    {"set_debug_all_threads", MV_STEP(_tracer_set_debug_all_threads), METH_VARARGS,
     "Determine whether to debug all threads.  Set to 1 to debug all threads, or 0 to debug only\none thread at a "
     "time and ignore all other threads entirely while one thread is stopped.\n"},
    {"set_debug_thread_cb", MV_STEP(_tracer_set_debug_thread_cb), METH_VARARGS,
     "Set callback that determines whether or not to debug on a thread-by-thread\nbasis.  Returns 0 if the thread "
     "should be ignored, 1 if it should be stopped when\nany other thread is stopped, and 2 if it should be stopped "
     "only if it reaches a\nbreakpoint or exception [XXX the latter is unimplemented].\n"},
    {"start_trace", MV_STEP(_tracer_start_trace), METH_VARARGS,
     " Set trace function to start tracing and set the trace in all frames."},
    {"stop_trace", MV_STEP(_tracer_stop_trace), METH_VARARGS, "Remove trace function and stop debugging."},
    {"step_into", MV_STEP(_tracer_step_into), METH_VARARGS, "Set up to step into next function or to next instruction"},
    {"step_over", MV_STEP(_tracer_step_over), METH_VARARGS, "Set up to step over the next instruction"},
    {"step_out", MV_STEP(_tracer_step_out), METH_VARARGS, "Set up to step out of the current stack frame"},
    {"continue_run", MV_STEP(_tracer_continue_run), METH_VARARGS,
     "Set up to continue running freely until next breakpoint"},
    {"stop", MV_STEP(_tracer_stop), METH_VARARGS, "Set up to stop at next reached run location"},
    {"get_threads", MV_STEP(_tracer_get_threads), METH_VARARGS,
     "Get the a list of all threads' thread ids.  These can be passed to get_curr_frame\nfor access to the "
     "thread's stack, although some thread ids returned here may still\nbe running if in C code and thus have no "
     "obtainable stack."},
    {"get_curr_frame", MV_STEP(_tracer_get_curr_frame), METH_VARARGS,
     "Get the current frame for the given thread id -- this is the frame where\nthe thread stopped, so the "
     "innermost aka top frame.  This may raise IndexError\nif the given thread is still running (which may happen "
     "if it's stuck in C code)."},
    {"get_thread_name", MV_STEP(_tracer_get_thread_name), METH_VARARGS,
     "Get the name of the main function for the given thread."},
    {"is_botframe", MV_STEP(_tracer_is_botframe), METH_VARARGS,
     "Checks given frame to see if it is the bottom frame for its thread, returns 1 if so."},
    {"get_tracing", MV_STEP(get_tracing), METH_VARARGS, "Returns whether tracing is active in any thread"},
    {"set_break", MV_STEP(_tracer_set_break), METH_VARARGS,
     "Set a breakpoint at given file/line.  Pass in file, line, enabled flag,\ntemporary flag, conditional as string "
     "(or None), and ignore count.  If\na breakpoint exists, its values will be updated accordingly.  The new "
     "breakpoint\nid is returned as int."},
    {"clear_breaks", MV_STEP(_tracer_clear_breaks), METH_VARARGS, "Clear all breakpoints at given file/line"},
    {"enable_breaks", MV_STEP(_tracer_enable_breaks), METH_VARARGS,
     "Enable/disable all breakpoints at given file and line number"},
    {"ignore_breaks", MV_STEP(_tracer_ignore_breaks), METH_VARARGS,
     "Ignore all breakpoints at given file and line number for a given number\nof hits"},
    {"set_breaks_cond", MV_STEP(_tracer_set_breaks_cond), METH_VARARGS,
     "Set conditional for all breakpoints at given file and line number; empty string to set no conditional"},
    {"clear_all_breaks", MV_STEP(_tracer_clear_all_breaks), METH_VARARGS, "Clear all defined breakpoints"},
    {"get_breaks", MV_STEP(_tracer_get_breaks), METH_VARARGS,
     "Get all breakpoints at given file and line number: Returns sequence of\n(id, enabled, temporary, cond, "
     "ignore_count, hit_count) tuples"},
    {"get_file_breaks", MV_STEP(_tracer_get_file_breaks), METH_VARARGS,
     "Get all breakpoints in given file: Returns sequence of (lineno, id\nenabled, temporary, cond, ignore_count, "
     "hit_count) tuples"},
    {"set_exception_mode", MV_STEP(_tracer_set_exception_mode), METH_VARARGS,
     "Set exception mode to use : One of kExcNeverStop=0 to never stop\non exceptions, kExcAlwaysStop=1 to always "
     "stop on exceptions,\nor kExcUnhandledStop=2 to only stop on unhandled exceptions.\n"},
    {"get_exception_mode", MV_STEP(_tracer_get_exception_mode), METH_VARARGS,
     "Get exception mode in use : One of kExcNeverStop=0 to never stop\non exceptions, kExcAlwaysStop=1 to always "
     "stop on exceptions,\nor kExcUnhandledStop=2 to only stop on unhandled exceptions.\n"},
    {"ignore_exception_loc", MV_STEP(_tracer_ignore_exception_loc), METH_VARARGS,
     "Ignore/un-ignore future exceptions at given file, lineno (filename must be as given\nin the reported "
     "exception)"},
    {"exception_loc_ignored", MV_STEP(_tracer_exception_loc_ignored), METH_VARARGS,
     "Check whether exceptions at given file / line number are being ignored bythe debugger"},
    {"clear_exception_ignores", MV_STEP(_tracer_clear_exception_ignores), METH_VARARGS,
     "Clear exception ignores list to blank"},
    {"exiting_on_exception", MV_STEP(_tracer_exiting_on_exception), METH_VARARGS,
     "Returns true when the debugger core has seen an unhandled exception at the\nbottom frame, and thus any further "
     "stepping, etc, will cause the program\nto exit.  This is used to make sure we close the client connection "
     "cleanly\nin all cases.  Note that this always returns false when autoquit is off\nsince the exception won't "
     "cause exit in an embedded environment."},
    {"set_always_stop_excepts", MV_STEP(set_always_stop_excepts), METH_VARARGS,
     "Set the tuple of exception types to always stop on"},
    {"get_always_stop_excepts", MV_STEP(get_always_stop_excepts), METH_VARARGS,
     "Get the tuple of exception types to always stop on"},
    {"set_never_stop_excepts", MV_STEP(set_never_stop_excepts), METH_VARARGS,
     "Set the tuple of exception types to never stop on"},
    {"get_never_stop_excepts", MV_STEP(get_never_stop_excepts), METH_VARARGS,
     "Get the tuple of exception types to never stop on"},
    {"set_ignored_exception_handlers", MV_STEP(set_ignored_exception_handlers), METH_VARARGS,
     "Sets the dictionary of ignored handlers.  Keys may be either frame or code objects to ignore"},
    {"set_exc_catch_info_list", MV_STEP(set_exc_catch_info_list), METH_VARARGS,
     "Set list of exception info instances.  Each instance should have co_name, module_name, prints, ignore, & "
     "parent attributes.  Class for these instances is defined in dbgserver.py."},
    {"get_new_imports", MV_STEP(_tracer_get_new_imports), METH_VARARGS,
     "Used to obtain list of full path names for modules that have been\nloaded or reloaded since the last call to "
     "this function.  Also clears\nthe table of new loaded/reloaded modules to blank."},
    {"set_import_cb", MV_STEP(_tracer_set_import_cb), METH_VARARGS,
     "Set the callback called when a module is imported (may be None)"},
    {"register_module", MV_STEP(register_module), METH_VARARGS, "Register module with the debugger"},
    {"register_sub_language_hook", MV_STEP(register_sub_language_hook), METH_VARARGS,
     "Register a sub-language extension with the debugger"},
    {"sub_language_get_active_hook", MV_STEP(_tracer_sub_language_get_active_hook), METH_VARARGS,
     "Get the active sub language hook in the given thread.  Returns None\nwhen no sub-language implementation is "
     "active on the thread's stack."},
    {"sub_language_get_frame_category", MV_STEP(_tracer_sub_language_get_frame_category), METH_VARARGS,
     "Get the type of the given frame:  Returns 1 if it's a key frame in the active\nsub-language implementation, 0 "
     "if it's a frame that should be hidden because it\nis part of the sub-language implementation but not a key "
     "frame, and -1 for\nunknown frames."},
    {"locals_to_fast", MV_STEP(_tracer_locals_to_fast), METH_VARARGS,
     "Call LocalsToFast on given frame so changes made in the frame locals dict get\nput back into the real "
     "locals dict\n"},
    {"get_frame_file", MV_STEP(get_frame_file), METH_VARARGS, "Returns the filename associated with the given frame"},
    {"get_current_tstate_id", MV_STEP(get_current_tstate_id), METH_VARARGS, "Returns id of current thread state"},
    {"get_thread_ident_for_tstate_id", MV_STEP(get_thread_ident_for_tstate_id), METH_VARARGS,
     "Returns id returned by thread.get_ident for given tstate_id"},
    {"is_internal_frame", MV_STEP(is_internal_frame_wrap), METH_VARARGS, nullptr},
    {"add_to_tstate_tracing", MV_STEP(add_to_tstate_tracing), METH_VARARGS,
     "Adds given value to tracing field of the current thread state.  The trace function will be called only if "
     "tracing != 0.  value can be < 0."},
    {"get_changed_bps_lists", MV_STEP(get_changed_bps_lists), METH_VARARGS, "Gets and clears the changed bp lists."},
#ifdef _WIN32
    {"GetUserName", MV_STEP(WrapGetUserName), METH_VARARGS, "Return username for process \n"},
    {"GetUserAppDataPath", MV_STEP(GetUserAppDataPath), METH_VARARGS,
     "Returns path name of current users application data directory.  Returns None if unable to get path, either "
     "because there's no appropriate user or if the directory doesn't exist."},
#endif
#if !MV_PY3
    {"PyFile_SetEncoding", MV_STEP(wrap_PyFile_SetEncoding), METH_VARARGS, "Calls PyFile_SetEncoding C function"},
    {"PyFile_WriteObject", MV_STEP(wrap_PyFile_WriteObject), METH_VARARGS, "Calls PyFile_WriteObject C function"},
#endif
    {"WaitForInput", MV_FN(WrapWaitForInput), METH_VARARGS,
     "Wait until input is available on either the given file object or the socket file descriptor.  Returns -1 if "
     "it was unable to wait for any reason (e.g. if arg 1 is not a PyFileObject or an internal error occurs), 0 if "
     "input on the debug connection is available, or the number of bytes that can safely be read  for the file "
     "object."},
    {"CopyIntoBuffer", MV_STEP(CopyIntoBuffer), METH_VARARGS,
     "Put data into a writable buffer at given offset,  If data is longer than the remaining buffer space, it is "
     "truncated.  Returns # of bytes copied."},
    {"PyFrame_LocalsToFast", MV_STEP(PyFrame_LocalsToFastWrap), METH_VARARGS,
     "Wrapper around PyFrame_LocalsToFast internal api call."},
    {"trace_dispatch", MV_FN(_tracer_trace_dispatch), METH_VARARGS, nullptr},
    {"bootstrap_new_thread", MV_FN(_tracer_bootstrap_new_thread), METH_VARARGS, nullptr},
    {"thread_exiting", MV_STEP(_tracer_thread_exiting), METH_VARARGS, nullptr},
    {"__import__", MV_FN(_tracer_import_hook), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------------------
// Module creation.

#if MV_PY3
static struct PyModuleDef TracerModuleDef = {
    PyModuleDef_HEAD_INIT, MV_STR(MV_MODULE_NAME), nullptr, -1, TracerMethods, nullptr, nullptr, nullptr, nullptr,
};

// Walks a null-terminated list of symbol names and returns the first one lookup_python_function
// resolves, cast to Fn; earlier names win. For from_string, if only PyUnicode_FromString is
// exported, the two UCS lookups give null and the third hit is returned.
template <typename Fn>
static Fn find_first(const char *const *names) {
    for (; *names != nullptr; ++names) {
        void *fn = lookup_python_function(*names);
        if (fn != nullptr)
            return (Fn)fn;
    }
    // Reached when every name failed to resolve, or when the list holds only its terminating null.
    return nullptr;
}

// The order matters: the required symbol is resolved first, so a missing one fails the import
// before any state is touched; gHashFree is set to free_later before init_tracer_steps and module
// creation, so from then on every hash entry or table freed goes through the deferred free.
MV_MODINIT_FUNC {
    static const char *const from_string[] = {"PyUnicodeUCS2_FromString", "PyUnicodeUCS4_FromString",
                                              "PyUnicode_FromString", nullptr};
    static const char *const from_format[] = {"PyUnicodeUCS2_FromFormatV", "PyUnicodeUCS4_FromFormatV",
                                              "PyUnicode_FromFormatV", nullptr};
    gPtrTo_PyUnicode_FromString = find_first<tUnicodeFromStringFn>(from_string);
    if (gPtrTo_PyUnicode_FromString == nullptr) {
        // Returning null with the RuntimeError set makes the import of the module fail with that
        // message.
        PyErr_SetString(PyExc_RuntimeError, "Could not find PyUnicode*_FromString");
        return nullptr;
    }
    gPtrTo_PyUnicode_FormatV = find_first<tUnicodeFromFormatVFn>(from_format);

    do_dprintf(kLogCore, "Initialize kelvarin module started\n");
    gHashFree = free_later;
    init_tracer_steps();
    gModuleSelf = PyModule_Create2(&TracerModuleDef, 1013);
    init_threadops();
    do_dprintf(kLogCore, "Initialize kelvarin module complete\n");
    return gModuleSelf;
}
#else
// The Python 2 branch resolves no Unicode functions and returns nothing; it sets the deferred
// free, the tracer steps, the module and the thread operations in the same order as the Python 3
// branch.
MV_MODINIT_FUNC {
    do_dprintf(kLogCore, "Initialize kelvarin module started\n");
    gHashFree = free_later;
    init_tracer_steps();
    gModuleSelf = Py_InitModule4(MV_STR(MV_MODULE_NAME), TracerMethods, nullptr, nullptr, 1013);
    init_threadops();
    do_dprintf(kLogCore, "Initialize kelvarin module complete\n");
}
#endif
