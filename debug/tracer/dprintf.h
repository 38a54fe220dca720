// The debug log: formatted lines written to the Python file object given to init.
// Only kinds in gDPrintfMask are written; the mask is fixed, so a line of any other
// kind costs a single test and nothing is formatted.
#ifndef MORVANTILE_DPRINTF_H
#define MORVANTILE_DPRINTF_H

// Only pointers to interpreter objects pass here: the platform bodies build without the
// interpreter's headers.
typedef struct _object PyObject;

#include <cstdarg>

enum tDPrintfLogMask {
    kLogOther = 1,
    kLogFilenames = 2,
    kLogCore = 4,
    kLogBreakpoints = 8,
    kLogExceptions = 16,
    kLogIO = 32,
};

extern "C" {
// The log file object (owned), or null while logging is off.
extern PyObject *gDPrintfFile;
// Kinds that are written; fixed at kLogCore | kLogExceptions.
extern int gDPrintfMask;
}

// Releases the current log file and keeps a new reference to `file`; None or null
// turns logging off.
void set_dprintf_file(PyObject *file);

// Whether a line of this kind would be written at all: lets callers skip the cost of
// building their arguments.
inline bool dprintf_enabled(int kind) { return gDPrintfFile != nullptr && (kind & gDPrintfMask) != 0; }

void do_dprintf(int kind, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
void do_dprintfv(int kind, const char *format, va_list args);

// Log lines sit on the per-event path; the kind and file test is made inline, before the
// call and its arguments cost anything.
#define do_dprintf(kind, ...) (dprintf_enabled(kind) ? (do_dprintf)((kind), __VA_ARGS__) : (void)0)

// Writes a header and the pending Python exception to the log, leaving it pending.
void DLOGEXCEPTION();

// Printable forms of a C string and of a Python string object for log lines.
const char *dprint_check_str(const char *s);
const char *dprint_check_pystr(PyObject *obj);

#endif
