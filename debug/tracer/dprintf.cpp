// The debug log. Writing a line must never disturb the debuggee: the caller's pending
// error is kept, the log's own Python work is not traced (the thread's tracing counter
// is raised around it), and a line requested while that counter is already 2 or more is
// dropped, so the log cannot nest into itself.
#include "dprintf.h"
#include "pyref.h"

#include <cstring>

extern "C" {
PyObject *gDPrintfFile = nullptr;
int gDPrintfMask = kLogCore | kLogExceptions;
}

// The global is cleared before the old file goes to release_later, so any log line requested
// meanwhile finds either no file or the new one, never the file being released.
void set_dprintf_file(PyObject *file) {
    PyObject *old = gDPrintfFile;
    gDPrintfFile = nullptr;
    if (file != nullptr && file != Py_None) {
        Py_INCREF(file);
        gDPrintfFile = file;
    }
    release_later(old);
}

// Returns an owned string, or null. On Python 3 builds the formatter is reached through a pointer
// looked up at run time. A formatting failure is cleared and replaced by a fixed error line, so
// the log shows that a line was lost instead of raising.
static PyObject *format_log_text(const char *format, va_list args) {
#if MV_PY3
    if (gPtrTo_PyUnicode_FormatV == nullptr) {
        if (gPtrTo_PyUnicode_FromString == nullptr)
            return nullptr;
        return gPtrTo_PyUnicode_FromString("DPRINTF error:  gPtrTo_PyUnicode_FormatV is NULL\n");
    }
    PyObject *text = gPtrTo_PyUnicode_FormatV(format, args);
    if (text == nullptr && gPtrTo_PyUnicode_FromString != nullptr) {
        PyErr_Clear();
        text = gPtrTo_PyUnicode_FromString("DPRINTF error: unable to create output string\n");
    }
    return text;
#else
    PyObject *text = PyString_FromFormatV(format, args);
    if (text == nullptr) {
        PyErr_Clear();
        text = PyString_FromString("DPRINTF error: unable to create output string\n");
    }
    return text;
#endif
}

// The pending error is fetched before any Python work and restored last. A line asked for from
// inside the log's own write sees the counter at 2 or more and is dropped.
void do_dprintfv(int kind, const char *format, va_list args) {
    if (!dprintf_enabled(kind))
        return;
    PyThreadState *tstate = PyThreadState_Get();
    if (tracing_depth(tstate) >= 2)
        return;
    tracing_depth_add(tstate, 1);

    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // The write and flush run Python code the tracer does not follow. Recording that run makes the
    // cached unwind answers, which compare their run count with gUnfollowedRuns, stop matching.
    note_unfollowed_run();  // the file's own methods

    PyObject *text = format_log_text(format, args);  // owned
    PyObject *file = gDPrintfFile;                   // owned below: the write can run Python code
    Py_INCREF(file);
    // A failed write is cleared so the flush is still attempted.
    if (text != nullptr && PyFile_WriteObject(text, file, Py_PRINT_RAW) != 0)
        PyErr_Clear();
    PyObject *flushed = PyObject_CallMethod(file, (char *)"flush", nullptr);
    release_later(flushed);
    release_later(file);
    release_later(text);

    // Any error left by the flush is dropped, so the caller's error is restored exactly as it was
    // fetched.
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    tracing_depth_add(tstate, -1);
}

// The parentheses keep the do_dprintf macro from expanding at this definition.
void(do_dprintf)(int kind, const char *format, ...) {
    if (!dprintf_enabled(kind))
        return;
    va_list args;
    va_start(args, format);
    do_dprintfv(kind, format, args);
    va_end(args);
}

void DLOGEXCEPTION() {
    if (gDPrintfFile == nullptr || !PyErr_Occurred())
        return;
    PyThreadState *tstate = PyThreadState_Get();
    if (tracing_depth(tstate) >= 2)
        return;
    tracing_depth_add(tstate, 1);

    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);

    // do_dprintf sees the counter raised above. If this function was entered with the counter at
    // 1, the header is dropped but the traceback is still shown.
    do_dprintf(kLogCore, "EXCEPTION IN DEBUG TRACER:\n");

    PyObject *old_stderr = PySys_GetObject((char *)"stderr");  // borrowed from sys
    if (old_stderr != nullptr && old_stderr != Py_None && gDPrintfFile != nullptr) {
        Py_INCREF(old_stderr);
        PyObject *file = gDPrintfFile;
        Py_INCREF(file);
        // PyErr_Display writes to sys.stderr, so the log file takes its place for the display
        // only.
        PySys_SetObject((char *)"stderr", file);
        // PyErr_Display needs a normalised exception on old interpreters; display copies.
        PyObject *dtype = type, *dvalue = value, *dtb = traceback;
        Py_XINCREF(dtype);
        Py_XINCREF(dvalue);
        Py_XINCREF(dtb);
        PyErr_NormalizeException(&dtype, &dvalue, &dtb);
        PyErr_Display(dtype, dvalue, dtb);
        Py_XDECREF(dtype);
        Py_XDECREF(dvalue);
        Py_XDECREF(dtb);
        // old_stderr was given its own reference because replacing sys.stderr can drop sys's
        // reference to it.
        PySys_SetObject((char *)"stderr", old_stderr);
        release_later(old_stderr);
        release_later(file);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    tracing_depth_add(tstate, -1);
}

// On Python 3 builds, any byte of 0x80 or above replaces the whole string. For example, "café" is
// logged as "(non-ascii string)". The scan is skipped while logging is off.
const char *dprint_check_str(const char *s) {
    if (s == nullptr)
        return "(NULL)";
#if MV_PY3
    if (gDPrintfFile != nullptr) {
        for (const unsigned char *p = (const unsigned char *)s; *p; ++p)
            if (*p >= 0x80)
                return "(non-ascii string)";
    }
#endif
    return s;
}

const char *dprint_check_pystr(PyObject *obj) {
    if (obj == nullptr)
        return "(NULL PyObject*)";
#if MV_PY3
    if (!PyUnicode_Check(obj))
        return "(non-PyString PyObject*)";
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // The text is owned by obj. If the conversion fails, s is null, so the line shows "(NULL)" and
    // the caller's error is put back.
    const char *s = PyUnicode_AsUTF8(obj);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return dprint_check_str(s);
#else
    if (!PyString_Check(obj))
        return "(non-PyString PyObject*)";
    return dprint_check_str(PyString_AS_STRING(obj));
#endif
}
