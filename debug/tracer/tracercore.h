// The one tracer record of the process and the core's life cycle, tracing, dispatch and
// stepping operations.
#ifndef MORVANTILE_TRACERCORE_H
#define MORVANTILE_TRACERCORE_H

#include "bpops.h"
#include "conames.h"
#include "exceptops.h"
#include "fileops.h"
#include "kelvarinhash.h"
#include "pycompat.h"
#include "threadops.h"

#include <cstdint>
#include <ctime>
#include <sys/types.h>

// Object fields are owned references (null when absent) unless marked otherwise.
struct tTracerData {
    int tracing;  // 1 from start_trace to stop_trace
    float idle_period;
    int idling;  // the idle callback is running
    int exception_mode;
    int autoquit;
    int debug_all_threads;
    PyObject *debug_thread_cb;
    CUt_HashTable debug_thread_map;  // thread ident (the whole long) -> cached policy answer (0 or 1)
    CUt_HashTable thread_data;       // thread state -> tThreadData
    tTracerMutex mutex;  // made by each init, never freed
    long mutex_thread_id;  // ident of the mutex holder, -1 when free
    PyObject *install_thread_hooks_cb;
    PyObject *idle_cb;
    PyObject *line_cb;
    PyObject *return_cb;
    PyObject *exception_cb;
    PyObject *quit_cb;
    PyObject *internal_modules_map;
    PyObject *trace_module;
    PyObject *trace_function;  // the module's trace_dispatch: the mark of traced frames
    PyObject *sys_module;
    PyObject *sys_settrace;
    PyObject *sys_exc_info;
    int idle_instruction_count;
    int idle_instruction_threshold;
    time_t idle_time_threshold;
    CUt_HashTable exception_filters;  // hash number of a line or position -> tExcFilter list
    PyObject *catch_all_code_objects;
    tFileOpsData *file_ops_data;
    tBpOpsData bp_ops_data;
    PyObject *newly_imported_module_files;  // module files whose body began since get_new_imports
    PyObject *import_hook;                  // the module's __import__ once installed, else null
    PyObject *default_import;
    PyObject *import_cb;  // None or callable
    boolean import_cb_active;
    int import_level;
    tCOPathnameTable co_pathname_table;
    PyObject *always_stop_excepts;
    PyObject *never_stop_excepts;
    PyObject *ignored_handlers;
    // Sub-language hooks: 1 once a hook has been registered (the one test the event path
    // makes while none is), the hooks not yet loaded, and what the loaded ones answered.
    int sub_language_hooks;
    PyObject *sub_language_pending_hooks;  // list, or null when none is pending
    PyObject *sub_language_markers;        // dict: marker code object -> hook
    PyObject *sub_language_module_paths;   // dict: hook -> the list of (prefix, value) pairs it answered
    PyObject *sub_language_code_objects;   // dict: key-frame code object -> hook
    CUt_HashTable sub_language_cache;      // code object address -> in-implementation value
    // Statistics, counted without end: 64 bits take centuries of events to come round, and
    // then start again from 0. The events' count is also the serial number of events that
    // the exception policy compares (exceptops.cpp), modulo 2^64 like all unsigned
    // arithmetic.
    uint64_t stat_instructions;
    uint64_t stat_imports;
    pid_t pid;
    tExcData exc_data;

    // Kept by the tracer beside the fields above, for the per-event path.
    // 1 while quiet events are possible at all (see quiet_events_possible): the tracing
    // flag, the process, the mutex, the thread policy and the log allow them. Closed (0)
    // before any of these changes and worked out again after (refresh_quiet_gate).
    int quiet_gate;
    int idle_on;  // idle_period > 0 (set with it): the idle callback is paced
};

extern "C" tTracerData gSelf;

// Keys of the debug-policy cache: the whole thread ident. Idents are 64-bit on 64-bit
// POSIX systems, and two live threads can share their low 32 bits.
enum { kDebugThreadKeySize = sizeof(long) };

// The module object as module creation made it (not owned: the interpreter's module table
// holds it).
extern PyObject *gModuleSelf;

// Core event codes.
enum { kEventCall = 0, kEventLine = 1, kEventReturn = 2, kEventException = -1 };

int __tracer_init(PyObject *module, float idle_period, int exception_mode, PyObject *install_thread_hooks_cb,
                  PyObject *idle_cb, PyObject *line_cb, PyObject *return_cb, PyObject *exception_cb,
                  PyObject *quit_cb, PyObject *import_cb, PyObject *default_import, PyObject *dprintf_file,
                  PyObject *internal_modules_map);
void __tracer_reset();
void __tracer_destroy();

// Works the quiet gate out again from what it stands for; close_quiet_gate before a change
// that can run Python code, refresh after it.
void refresh_quiet_gate();
// Sets the idle period (any value greater than 0.0 switches the idle callback on).
void set_idle_period(float period);
inline void close_quiet_gate() { gSelf.quiet_gate = 0; }

// Whether an init has filled the tracer record. Before that, a module function that needs
// the record answers as a tracer without threads, breakpoints or filters would, or, where
// it would act on what init supplies, fails through refuse_before_init (RuntimeError,
// null answered).
bool tracer_initialised();
PyObject *refuse_before_init(const char *name);

int __tracer_start_trace();
void __tracer_stop_trace();

// Marking and arming (tracing on and off).
tThreadData *install_tracer_into_frames(PyThreadState *tstate);
void remove_tracer_from_frames(PyThreadState *tstate);
void install_tracer(PyInterpreterState *interp);
void remove_tracer(PyInterpreterState *interp);
int set_global_trace_function(bool on);
void install_start_thread_hooks(int flag);

int is_internal_frame(PyObject *frame);
PyObject *is_internal_frame_wrap(PyObject *self, PyObject *args);

// The interpreter-level trace function.
int c_dispatch(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg);

// Stepping and the stop decision.
int __tracer_stop_here(PyObject *frame, int event);
int dispatch_call(PyObject *frame);
int dispatch_line(PyObject *frame);
int dispatch_return(PyObject *frame, PyObject *arg);
int dispatch_exception(PyObject *frame, PyObject *arg);
int do_callback(PyObject *cb, PyObject *frame, PyObject *arg);
// Calls cb without arguments; a failure is logged and cleared (idle_cb, quit_cb).
void call_ignoring_failure(PyObject *cb, const char *name);
int __should_debug_thread(long thread_ident);
void __clear_should_debug_thread_cache(long thread_ident);

// Module functions of the core.
PyObject *_tracer_init(PyObject *self, PyObject *args);
PyObject *_tracer_reset(PyObject *self, PyObject *args);
PyObject *_tracer_destroy(PyObject *self, PyObject *args);
PyObject *_tracer_start_trace(PyObject *self, PyObject *args);
PyObject *_tracer_stop_trace(PyObject *self, PyObject *args);
PyObject *_tracer_bootstrap_new_thread(PyObject *self, PyObject *args);
PyObject *_tracer_thread_exiting(PyObject *self, PyObject *args);
PyObject *_tracer_trace_dispatch(PyObject *self, PyObject *args);
PyObject *_tracer_set_debug_thread_cb(PyObject *self, PyObject *args);
PyObject *_tracer_step_into(PyObject *self, PyObject *args);
PyObject *_tracer_step_over(PyObject *self, PyObject *args);
PyObject *_tracer_step_out(PyObject *self, PyObject *args);
PyObject *_tracer_continue_run(PyObject *self, PyObject *args);
PyObject *_tracer_stop(PyObject *self, PyObject *args);

// The import hook and module registration.
int __tracer_install_import_hook(PyObject *default_import);
void initial_module_scan();
const char *register_module_direct(PyObject *mod);
void __tracer_top_level_call(PyObject *frame);
void __tracer_detect_module_reloads(PyObject *co);
PyObject *_tracer_import_hook(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *register_module(PyObject *self, PyObject *args);
PyObject *_tracer_set_import_cb(PyObject *self, PyObject *args);
PyObject *_tracer_get_new_imports(PyObject *self, PyObject *args);

// Sub-language hooks (tracercore_sublanguage.cpp). A hook is a Python object of the debug
// server; its methods decide stops in the frames of a language run by Python code and
// translate them to that language's files and lines. Frame categories: 1 key frame, 0
// hidden (part of the active hook's implementation), -1 unknown.
enum { kSubLanguageKeyFrame = 1, kSubLanguageHidden = 0, kSubLanguageUnknown = -1 };
void __tracer_init_sub_languages();
void __tracer_sub_language_dispatch_call(tThreadData *data, PyObject *frame);
void __tracer_load_pending_sub_language_hooks();
int __tracer_load_sub_language_frames(PyObject *hook);
void __tracer_sub_language_dispatch_return(tThreadData *data, PyObject *frame);
int __tracer_sub_language_get_frame_category(tThreadData *data, PyObject *frame);
long __tracer_sub_language_in_impl(tThreadData *data, PyObject *frame);
// `break_tested` (may be null) tells whether the break test ran for the event.
int __tracer_sub_language_stop_here(tThreadData *data, PyObject *frame, int event, bool *break_tested = nullptr);
int __tracer_sub_language_get_action(tThreadData *data, PyObject *frame);
// The hook that registered the code as a key frame (new reference), or null.
PyObject *__tracer_sub_language_key_frame_hook(PyCodeObject *code);
// Whether a call event of this code on this thread needs nothing of the sub-language
// steps: no hook pending, the thread has none active and the code is no marker.
bool __tracer_sub_language_call_is_quiet(tThreadData *data, PyCodeObject *code);
// Ends the thread's activation when its marker frame is no longer on its stack, which
// happens when the marker returned while the thread was not traced.
void __tracer_sub_language_check_marker(tThreadData *data, bool marker_on_stack);
// The path table dropped this code object: its cached answer goes with it.
void __tracer_sub_language_forget_code(const void *code);
// A hook method's call, as the break test and the exception report make it: the answer
// (new reference), or null after the failure, or an answer of the wrong kind, has been
// logged and cleared. The error pending before the call, if any, is pending again after.
PyObject *__tracer_call_hook_method(PyObject *hook, const char *name, PyObject *args /* owned, may be null */);
// Reads an answer of _TranslateFrame: true with the file name's text (owned by `answer`)
// and the location, else false after logging the refusal. With `with_position` the
// location may be a (line, position) pair as the exception filters take it.
bool __tracer_read_translated_frame(PyObject *answer, bool with_position, const char **filename,
                                    PyObject **location);

PyObject *register_sub_language_hook(PyObject *self, PyObject *args);
PyObject *_tracer_sub_language_get_active_hook(PyObject *self, PyObject *args);
PyObject *_tracer_sub_language_get_frame_category(PyObject *self, PyObject *args);

#endif
