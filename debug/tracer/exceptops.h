// Exceptions: the stop policy of exception events and of frames left by an exception, the
// ignored exception locations, the exception triple last seen by each frame, and the
// catch-info records that say which functions print the exceptions they meet.
#ifndef MORVANTILE_EXCEPTOPS_H
#define MORVANTILE_EXCEPTOPS_H

#include "pycompat.h"

#include "fileops.h"
#include "kelvarinhash.h"
#include "threadops.h"

#include <cstdint>

// Exception modes; any other value acts as kExcNeverStop. 4 and 5 stop where a catch-info
// record says the frame prints the exception.
enum { kExcNeverStop = 0, kExcAlwaysStop = 1, kExcUnhandledStop = 2 };

// One ignored exception location, filed in a table under the hash number of its line or
// position; the filters of one number form a list, newest first.
struct tExcFilter {
    char *module_filename;     // owned copy of the file name as the debug server gave it
    PyObject *lineno_or_pos;   // owned: an int, or a (line, position) tuple; never compared
    tExcFilter *next_exc;      // next filter under the same hash number, or null
};

// Attribute and key names, each made on first use.
struct tExcSyms {
    PyObject *co_name;           // owned or null
    PyObject *mod_name;          // owned or null
    PyObject *prints;            // owned or null
    PyObject *parent;            // owned or null
    PyObject *__name__;          // owned or null
    PyObject *containing_class;  // owned or null
};

struct tExcData {
    // Owned dictionary or null: frame -> the exception triple of its latest exception event.
    PyObject *exc_info_for_frame;
    // Owned dictionary or null: code name -> list of the catch-info records carrying it.
    PyObject *catch_info_dict;
    tExcSyms syms;
};

// ---------------------------------------------------------------------------------------
// Exception events and the stop policy.

// The exception event: 0 handled, -1 tracing of the thread must stop.
int dispatch_exception(PyObject *frame, PyObject *exc_info);

// Whether a return event reports a frame left by an exception.
bool return_left_by_exception(PyObject *frame, PyObject *arg);

// The return event of a frame left by an exception, with the triple recorded for it (or
// null): 0, or -1 when tracing of the thread must stop.
int dispatch_exception_return(PyObject *frame, PyObject *passed_in_exc_info);

// The policy's answer for an exception of type `exc_value` at `frame`: true to stop.
// `exc_info`, the event's triple where there is one, lets the unhandled rule take up what it
// found for the same exception at the frame the exception came from.
bool stop_at_exception_no_filters(PyObject *frame, PyObject *exc_value, PyObject *exc_info = nullptr);

// Reports the exception to the debug server unless the place where it was raised is
// ignored: 0, or -1 when exception_cb raised (the error stays set).
int do_exception_callback_if_not_filtered(PyObject *frame, PyObject *exc_info);

// ---------------------------------------------------------------------------------------
// Whether running code will catch an exception (one implementation per byte-code family;
// see exceptops_handlers.h).

// True when the exception of type `exc_value` is caught by frame `f` or, unless
// `leaf_only`, by one of its callers. `required_match_level` 0 lets a bare except clause
// count, 1 only a clause naming a matching class.
bool __tracer_exc_handled(PyObject *f, PyObject *ignored_handlers, PyObject *exc_value, int required_match_level,
                          int leaf_only);
// The same walk: the frame whose handler catches the exception, or null. The frame is one
// of the walk's, `f` or a caller of it; the answer is for comparing, never read.
PyObject *exc_catching_frame(PyObject *f, PyObject *ignored_handlers, PyObject *exc_value, int required_match_level,
                             int leaf_only);

// A new reference to the frame of a traceback's last entry; None for None; null on failure.
PyObject *__find_inner_frame(PyObject *traceback);

// ---------------------------------------------------------------------------------------
// Ignored exception locations.

void __tracer_init_exception_filters(CUt_HashTable *exception_filters);
void __tracer_clear_exception_filters(CUt_HashTable *exception_filters);
// The filter that ignores the location (an existing one, else a new one); null with
// MemoryError set on failure.
tExcFilter *__tracer_add_exc_filter(CUt_HashTable *exception_filters, tFileOpsData *file_ops_data,
                                    const char *filename, PyObject *lineno_or_pos);
// The first filter that matches the location, or null.
tExcFilter *__tracer_exc_filtered(CUt_HashTable *exception_filters, tFileOpsData *file_ops_data,
                                  const char *filename, PyObject *lineno_or_pos);
void __tracer_del_exc_filter(CUt_HashTable *exception_filters, const char *filename, PyObject *lineno_or_pos);
void __tracer_free_exc_filter(tExcFilter *exc);
// 1 for the one noisy line of the interpreter's regular-expression parser, else 0.
int __tracer_exc_filtered_hack(const char *filename, int lineno);
int32_t _get_exc_ignore_hash_number(PyObject *lineno_or_pos);

// ---------------------------------------------------------------------------------------
// The exception triple last seen by each frame.

void init_exc_data(tExcData *exc_data);
int reset_exc_data(tExcData *exc_data);

// The counts of references that the records' tracebacks hold to their frames, kept for
// the records of one store while they cannot change (exceptops_records.cpp). The store's
// operations take them where the store has them (null: every count is made anew); a store
// changed by other means than these operations must not have them.
struct tRecordCounts;
tRecordCounts *new_record_counts();  // null when out of memory
void free_record_counts(tRecordCounts *counts);

int set_frame_exc_info(PyObject **exc_info_for_frame, PyObject *frame, PyObject *exc_info,
                       tRecordCounts *counts = nullptr);
// Borrowed, or null; sets no error.
PyObject *find_frame_exc_info(PyObject **exc_info_for_frame, PyObject *frame);
int forget_frame_exc_info(PyObject **exc_info_for_frame, PyObject *frame, tRecordCounts *counts = nullptr);
int prune_dead_frame_exc_info(PyObject **exc_info_for_frame, tRecordCounts *counts = nullptr);
int count_traceback_frame_refs(PyObject *traceback, PyObject *frame);

// The same for the tracer record's store, with its counts, called for the calling thread's
// running frame at its exception event (set) and its return event (forget). Their passes
// prune what the store's own passes would, reading only the records whose frames may have
// stopped running unseen (see exceptops_records.cpp).
int set_frame_exc_info(PyObject *frame, PyObject *exc_info);
PyObject *find_frame_exc_info(PyObject *frame);
int forget_frame_exc_info(PyObject *frame);

// Checks of the tracer's records against passes over its whole store, compiled into the
// builds for the debug interpreter and (set by the build) for the sanitizer: a pass that
// prunes otherwise, or a return left quiet that should not be, stops the process.
#if defined(Py_DEBUG) && !defined(MV_CHECK_RECORDS)
#define MV_CHECK_RECORDS 1
#endif
#ifndef MV_CHECK_RECORDS
#define MV_CHECK_RECORDS 0
#endif

// The threads whose lists hold frames. Whether any record is kept track of, on a list or
// loose (on no thread's list, or lists not kept): the one test a return makes while none is.
extern int gRecordHolders MV_INTERNAL;
extern int gRecordsKept MV_INTERNAL;

// records_quiet_return while some record is kept (out of line: no return pays for it while
// none is).
bool records_quiet_return_kept(tThreadData *data, PyObject *frame);

// Whether the return event of `frame`, the running frame of the thread of `data`, whose list
// is trusted, leaves the records as the pass at that event would: the frame holds none, and
// no record is one that the pass would prune.
[[gnu::always_inline]] inline bool records_quiet_return(tThreadData *data, PyObject *frame) {
    return gRecordsKept == 0 || records_quiet_return_kept(data, frame);
}

#if MV_CHECK_RECORDS
void records_check_quiet_return(tThreadData *data, PyObject *frame);
#endif

// The thread may have run code whose events did not come to the tracer (passed over, its
// trace function lost, tracing stopped), or its record leaves the table: the frames of its
// list may have stopped running, and their records become loose.
void records_thread_unfollowed(tThreadData *data);
void records_all_unfollowed();
// The same for the calling thread, looked for only while some thread has a list (other
// threads' events can be passed over by the thousand while one thread is stopped).
void records_calling_thread_record_unfollowed();
[[gnu::always_inline]] inline void records_calling_thread_unfollowed() {
    if (gRecordHolders != 0)
        records_calling_thread_record_unfollowed();
}
// The thread's frames are marked (frames: its stack, innermost first): its list is made anew
// from them, with the loose records they hold.
void records_take_up_stack(tThreadData *data, PyObject *const *frames, size_t count);

// ---------------------------------------------------------------------------------------
// Catch-info records.

int set_catch_info_list(tExcData *exc_data, PyObject *list);
PyObject *find_catch_info(tExcData *exc_data, PyObject *frame);
bool frame_prints_exc(tExcData *exc_data, PyObject *frame);
bool parent_frame_prints_exc(tExcData *exc_data, PyObject *frame);

// ---------------------------------------------------------------------------------------
// Module functions.

PyObject *_tracer_set_exception_mode(PyObject *self, PyObject *args);
PyObject *_tracer_get_exception_mode(PyObject *self, PyObject *args);
PyObject *_tracer_ignore_exception_loc(PyObject *self, PyObject *args);
PyObject *_tracer_exception_loc_ignored(PyObject *self, PyObject *args);
PyObject *_tracer_clear_exception_ignores(PyObject *self, PyObject *args);
PyObject *_tracer_exiting_on_exception(PyObject *self, PyObject *args);
PyObject *set_always_stop_excepts(PyObject *self, PyObject *args);
PyObject *get_always_stop_excepts(PyObject *self, PyObject *args);
PyObject *set_never_stop_excepts(PyObject *self, PyObject *args);
PyObject *get_never_stop_excepts(PyObject *self, PyObject *args);
PyObject *set_ignored_exception_handlers(PyObject *self, PyObject *args);
PyObject *set_exc_catch_info_list(PyObject *self, PyObject *args);

#endif
