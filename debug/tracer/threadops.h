// The thread table (one record per interpreter thread state that met the tracer), the
// two numbers that name a thread, and the tracer mutex.
#ifndef MORVANTILE_THREADOPS_H
#define MORVANTILE_THREADOPS_H

#include "kelvarinhash.h"
#include "pycompat.h"

#ifdef _WIN32
// A Windows semaphore (its handle): the module then needs no threads library of the
// compiler's own.
typedef void *tWakeSemaphore;
#else
#include <semaphore.h>
typedef sem_t tWakeSemaphore;
#endif

// The tracer mutex. Every thread that takes or gives it back holds the interpreter lock,
// so its state is a plain flag guarded by that lock; only a thread that must wait releases
// the interpreter lock, and sleeps on a semaphore that each release posts while anyone
// waits. Taking a free mutex is then a test and a store, not an atomic operation at every
// trace event, and a waiter never holds the interpreter lock while it waits.
struct tTracerLock {
    bool held;
    int waiters;  // threads asleep (or about to sleep) on wake
    tWakeSemaphore wake;
};
typedef tTracerLock *tTracerMutex;

// Whether nobody holds the mutex (a null mutex counts as always free). Interpreter lock held.
inline bool thread_mutex_free(tTracerMutex lock) { return lock == nullptr || !lock->held; }

// What the exception policy's unhandled rule last found for the thread (exceptops.cpp): at
// an exception event in `frame`, whose caller was `next_frame`, the frame whose handler
// catches the exception (`catcher`; null: none does), for the exception whose type, value
// and traceback the event carried. `serial` is the event's count (stat_instructions), then
// that of the frame's return when the exception left it (`left`); `runs` the count of
// unfollowed runs (pyref.h) before the answer was found. Both compared modulo 2^64, as the
// counts they are taken from run (which a run never sees come round). Identities only:
// compared, never read, nothing held.
struct tUnwindAnswer {
    const void *frame;
    const void *next_frame;
    const void *catcher;
    const void *exc_type;
    const void *exc_value;
    const void *traceback;
    const void *ignored_handlers;
    uint64_t serial;
    uint64_t runs;
    bool left;
    bool valid;
};

// The thread's frames that hold a frame exception record (exceptops_records.cpp), oldest
// first: each one was, when its record was made, the thread's running frame, and those before
// it its callers. Borrowed (the records' store holds the frames). `top` is the last one, or
// null when there is none. See exceptops_records.cpp for when the list can be trusted.
struct tRecordFrames {
    PyObject *top;
    PyObject **frames;  // malloc'd, or null
    int count;
    int capacity;
    uint64_t scanned;  // the loose records' generation this thread last looked for on its stack
};

struct tThreadData {
    int tracing;             // 1 while the tracer's marks are in the thread's frames
    int global_tracer_set;   // 1 while c_dispatch is the thread's trace function
    Py_uintptr_t tstate_id;  // the thread-state pointer; also the key in the table
    long thread_id;          // the ident the thread state carries
    PyObject *thread_name;   // owned; None when unnamed
    PyObject *bot_frame;     // owned; outermost traced frame or None
    PyObject *stop_frame;    // owned or null: null run freely, None stop at next event, a frame
    PyObject *return_frame;  // owned; frame whose return must stop the thread, or None
    PyObject *curr_frame;    // owned; frame of the event being handled, None between events
    PyObject *sub_language_marker;  // owned or null
    PyObject *sub_language_hook;    // owned or null
    int exiting_on_exception;
    // The last frame that the stop decision's walk found below stop_frame, with the stop and
    // bottom frames it was found for (identities only, not owned): while the thread is in
    // that frame the walk gives the same answer. Forgotten at every return event of the
    // thread, the only way that frame can end.
    PyObject *quiet_frame;
    PyObject *quiet_stop_frame;
    PyObject *quiet_bot_frame;
    tUnwindAnswer unwind;
    tRecordFrames records;
};

inline void forget_quiet_frame(tThreadData *data) { data->quiet_frame = nullptr; }

void init_threadops();
long get_thread_ident();

// The signal handlers that are due (run_due_signal_handlers), run at an event of the
// calling thread, inside its trace function, once debugging has stopped: 1 when the event
// goes on, -1 with the exception a handler raised, 0 when a handler changed the thread's
// trace function (as a handler that ends the thread once a call returns does, with
// sys.settrace): the event is then passed over, the thread's tracing left as the handler
// left it. While debugging goes on, code run here would not be traced: the handlers are
// left to the interpreter, which runs them in the program, traced (answer 1).
int run_signal_handlers_at_event();

tTracerMutex allocate_thread_mutex();
// Taking a free mutex and giving back one that nobody waits for are a few instructions,
// taken at every event that runs the pipeline: inline, the waits out of line. 1 when taken,
// 0 when not: without waiting, or when a signal handler that ran as the wait ended changed
// the thread's trace function; -1 when such a handler raised (its exception set). A thread
// runs the handlers as it comes back from the wait, before it takes the mutex.
int wait_for_thread_mutex(tTracerMutex lock);
void wake_thread_mutex_waiter(tTracerMutex lock);
inline int acquire_thread_mutex(tTracerMutex lock, int wait) {
    if (lock == nullptr)
        return 1;
    if (!lock->held) {
        lock->held = true;
        return 1;
    }
    if (!wait)
        return 0;
    return wait_for_thread_mutex(lock);
}
inline void release_thread_mutex(tTracerMutex lock) {
    if (lock == nullptr)
        return;
    lock->held = false;
    if (lock->waiters > 0)
        wake_thread_mutex_waiter(lock);
}

// Whether the calling thread holds one of the locks of the threading module that a stop's
// handling may take: _active_limbo_lock, which the module holds while a thread starts and
// ends and which listing or starting threads takes, and (3.8 to 3.12) _shutdown_locks_lock,
// which a thread takes as it starts and ends. Asked at the pipeline's entry, during an event
// of the thread's innermost frame, a line event or not. Runs no Python code; a pending
// exception stays.
bool calling_thread_holds_threading_lock(bool line_event);

// The locks of the threading module that the last question found (owned), each with the C
// function of the method that answers for it (null for an object of another type).
struct tFoundLock {
    PyObject *lock;
    PyCFunction query;
};
extern tFoundLock gFoundLocks[2] MV_INTERNAL;

// Whether a lock's query function answers True (a query of C code, which runs no Python
// code and cannot fail).
inline bool lock_query_says_true(PyCFunction query, PyObject *lock) {
    PyObject *answer = query(lock, nullptr);
    bool is_true = answer == Py_True;
    Py_XDECREF(answer);
    return is_true;
}

// A cheap question for a line event, true whenever calling_thread_holds_threading_lock
// would be: of the locks the last question found, the calling thread owns the RLock, or any
// thread holds a plain lock. A lock that the module has bound since (a program that replaces
// one) is seen at the next question, which the pipeline asks at every event. Runs no Python
// code but where no lock was found yet: then it is the question itself.
inline bool calling_thread_may_hold_threading_lock() {
    if (gFoundLocks[0].lock == nullptr && gFoundLocks[1].lock == nullptr)
        return calling_thread_holds_threading_lock(true);
    for (const tFoundLock &found : gFoundLocks) {
        if (found.query != nullptr && lock_query_says_true(found.query, found.lock))
            return true;
    }
    return false;
}

tThreadData *new_thread_data(PyThreadState *tstate);
void free_thread_data(tThreadData *data);
// Files a new record for a thread state that has none; null with MemoryError set.
tThreadData *insert_new_thread_data(CUt_HashTable *table, PyThreadState *tstate);

// The record found last, so that the per-event path can find its thread's record with one
// comparison; cleared whenever a record leaves its table.
struct tLastFoundThread {
    const CUt_HashTable *table;
    PyThreadState *tstate;
    tThreadData *data;
};
extern tLastFoundThread gLastFound MV_INTERNAL;  // read on every event

// The table's lookup, which files what it finds as the record found last.
tThreadData *find_thread_data_in_table(CUt_HashTable *table, PyThreadState *tstate);

inline tThreadData *find_thread_data(CUt_HashTable *table, PyThreadState *tstate) {
    if (gLastFound.tstate == tstate && gLastFound.table == table && tstate != nullptr)
        return gLastFound.data;
    return find_thread_data_in_table(table, tstate);
}
void remove_thread_data(CUt_HashTable *table, PyThreadState *tstate);
void init_thread_table(CUt_HashTable *table);
void clear_thread_table(CUt_HashTable *table);
PyObject *id_for_tstate_ptr(PyThreadState *tstate);
PyThreadState *tstate_ptr_for_id(PyObject *id);
// The thread state's record, made when it has none; null with MemoryError set.
inline tThreadData *insert_thread_data(CUt_HashTable *table, PyThreadState *tstate) {
    tThreadData *data = find_thread_data(table, tstate);
    return data != nullptr ? data : insert_new_thread_data(table, tstate);
}

// The calling thread's record (null when it has none), its thread ident brought up to date.
inline tThreadData *get_current_thread_data(CUt_HashTable *table) {
    PyThreadState *tstate = PyThreadState_Get();
    tThreadData *data = find_thread_data(table, tstate);
    if (data != nullptr)
        data->thread_id = tstate_thread_ident(tstate);
    return data;
}

// Module functions.
PyObject *_tracer_get_threads(PyObject *self, PyObject *args);
PyObject *_tracer_get_curr_frame(PyObject *self, PyObject *args);
PyObject *_tracer_get_thread_name(PyObject *self, PyObject *args);
PyObject *_tracer_is_botframe(PyObject *self, PyObject *args);
PyObject *get_current_tstate_id(PyObject *self, PyObject *args);
PyObject *get_thread_ident_for_tstate_id(PyObject *self, PyObject *args);

#endif
