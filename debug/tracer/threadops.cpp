#include "threadops.h"

#include "dbgcommon.h"
#include "dprintf.h"
#include "exceptops_handlers.h"
#include "pyref.h"
#include "tracercore.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#ifdef _WIN32
#include <windows.h>
#endif

typedef unsigned long (*tGetThreadIdentFn)(void);
static tGetThreadIdentFn gGetThreadIdentFunc = nullptr;

void init_threadops() {
    gGetThreadIdentFunc = (tGetThreadIdentFn)lookup_python_function("PyThread_get_thread_ident");
    do_dprintf(kLogCore, "Thread ident function is %p\n", (void *)gGetThreadIdentFunc);
    if (gGetThreadIdentFunc == nullptr && PyErr_Occurred())
        PyErr_Clear();
}

long get_thread_ident() {
    if (gGetThreadIdentFunc == nullptr)
        return 1;
    return (long)gGetThreadIdentFunc();
}

// The semaphore a waiter sleeps on: made with a count of 0, each post wakes one waiter.
#ifdef _WIN32
static bool wake_init(tWakeSemaphore *wake) {
    *wake = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
    return *wake != nullptr;
}
static void wake_wait(tWakeSemaphore *wake) { WaitForSingleObject(*wake, INFINITE); }
static void wake_post(tWakeSemaphore *wake) { ReleaseSemaphore(*wake, 1, nullptr); }
#else
static bool wake_init(tWakeSemaphore *wake) { return sem_init(wake, 0, 0) == 0; }
static void wake_wait(tWakeSemaphore *wake) {
    while (sem_wait(wake) != 0 && errno == EINTR) {
    }
}
static void wake_post(tWakeSemaphore *wake) { sem_post(wake); }
#endif

// A debug server that ends the program at another thread's stop by a signal to the main
// thread (its handler raises SystemExit) sends the signal, then stops debugging, and only
// then lets the stopped thread go on. The main thread, kept from the program's code by the
// stop, then runs its handlers at once, as it comes back from its wait or at its next
// event, where the interpreter would from 3.10 look for them only at some instructions,
// after more of the program's lines. Nothing traced is lost: tracing is off.
int run_signal_handlers_at_event() {
    if (gSelf.tracing != 0)
        return 1;
    PyThreadState *tstate = PyThreadState_Get();
    Py_tracefunc fn = tstate->c_tracefunc;
    PyObject *obj = tstate->c_traceobj;  // compared, never read
    if (run_due_signal_handlers() != 0)
        return -1;
    return tstate->c_tracefunc == fn && tstate->c_traceobj == obj ? 1 : 0;
}

tTracerMutex allocate_thread_mutex() {
    tTracerMutex lock = (tTracerMutex)malloc(sizeof(tTracerLock));
    if (lock == nullptr)
        return nullptr;
    lock->held = false;
    lock->waiters = 0;
    if (!wake_init(&lock->wake)) {
        free(lock);
        return nullptr;
    }
    return lock;
}

int wait_for_thread_mutex(tTracerMutex lock) {
    // Only the wait can change errno.
    ErrnoKeeper keep_errno;
    while (lock->held) {
        // Never wait for the tracer mutex while holding the interpreter lock: the holder
        // may need the interpreter lock to finish its callback. A wake-up only says that
        // the mutex was given back; another thread may have taken it first, so look again.
        lock->waiters += 1;
        Py_BEGIN_ALLOW_THREADS
        wake_wait(&lock->wake);
        Py_END_ALLOW_THREADS
        lock->waiters -= 1;
        // Once debugging has stopped, a signal that came meanwhile has its handler run here,
        // before the thread goes on with its event (see run_signal_handlers_at_event), and
        // without the mutex, which the handler may need others to take.
        int go_on = run_signal_handlers_at_event();
        if (go_on <= 0)
            return go_on;
    }
    lock->held = true;
    return 1;
}

void wake_thread_mutex_waiter(tTracerMutex lock) {
    ErrnoKeeper keep_errno;
    wake_post(&lock->wake);
}

// ---------------------------------------------------------------------------------------
// The threading module's locks. An RLock (_active_limbo_lock from 3.9) knows its owner. A
// plain lock (_active_limbo_lock on 2.7 and 3.8, _shutdown_locks_lock) only knows whether
// anyone holds it; the threading module takes both in with statements only, and a thread
// that holds one is then in a with statement on it in one of its frames. A lock taken
// otherwise (lock.acquire() by the program) is not seen.

// Names looked up at every question, made once.
static PyObject *gThreadingName = nullptr;
static PyObject *gLockNames[2] = {nullptr, nullptr};

static bool lock_names_made() {
    if (gThreadingName != nullptr)
        return true;
    PyObject *names[] = {mv_text_interned("threading"), mv_text_interned("_active_limbo_lock"),
                         mv_text_interned("_shutdown_locks_lock")};
    for (PyObject *name : names) {
        if (name == nullptr) {
            for (PyObject *made : names)
                Py_XDECREF(made);
            return false;
        }
    }
    gLockNames[0] = names[1];
    gLockNames[1] = names[2];
    gThreadingName = names[0];
    return true;
}

// The lock types of the threading module, each with the C function of the method that the
// question asks it: an RLock's _is_owned, a plain lock's locked. Only these types are asked
// (another object in the module's place is the program's, whose methods could run any
// code), and their functions are called directly: the question is asked at events, where
// the program may stand at its recursion limit, which a call through the interpreter counts
// against. A type found is held, so that its address names it for good.
struct tLockKind {
    const char *type_name;
    const char *method;
    PyTypeObject *type;  // owned once found
    PyCFunction query;
};
static tLockKind gLockKinds[] = {
    {"_thread.RLock", "_is_owned", nullptr, nullptr},
    {"_thread.lock", "locked", nullptr, nullptr},
    {"thread.lock", "locked", nullptr, nullptr},
};
static const size_t kRLockKind = 0;

static bool find_lock_kind(tLockKind *kind, PyTypeObject *type) {
    if (strcmp(type->tp_name, kind->type_name) != 0)
        return false;
    PyRef name(mv_text_interned(kind->method));
    PyObject *descr = name ? _PyType_Lookup(type, name.get()) : nullptr;  // borrowed
    // A method of C code: what its type holds is a method descriptor (2.7 does not name
    // their type in its headers).
    if (descr == nullptr || strcmp(Py_TYPE(descr)->tp_name, "method_descriptor") != 0)
        return false;
    PyMethodDef *def = ((PyMethodDescrObject *)descr)->d_method;
    if (def == nullptr || (def->ml_flags & (METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O)) != METH_NOARGS)
        return false;
    Py_INCREF(type);
    kind->type = type;
    kind->query = def->ml_meth;
    return true;
}

// The lock's kind (an index in gLockKinds), or -1 for an object of another type.
static int lock_kind(PyObject *lock) {
    PyTypeObject *type = Py_TYPE(lock);
    for (size_t i = 0; i < sizeof gLockKinds / sizeof gLockKinds[0]; ++i) {
        tLockKind *kind = &gLockKinds[i];
        if (kind->type == type || (kind->type == nullptr && find_lock_kind(kind, type)))
            return (int)i;
    }
    PyErr_Clear();
    return -1;
}

// A with statement on the lock under way in one of the thread's frames. A caller waits at
// an instruction that can raise, where its block or range is sure; the innermost frame, at a
// line event, may be where they are not (a `pass`, the statement's own last line event), but
// then the interpreter has written down the depth of its value stack, all of it live.
static bool calling_thread_in_with_on(PyObject *lock, bool line_event) {
    // From 3.11 the walk makes frame objects and reads code as bytes: no collection meanwhile,
    // whose finalizers would run Python code.
    NoCollection no_collection;
    PyFrameObject *innermost = current_frame();
    if (innermost != nullptr && line_event && live_stack_holds_exit_of(innermost, lock))
        return true;
    for (PyFrameObject *f = innermost; f != nullptr; f = frame_f_back(f)) {
        if (frame_in_with_on(f, lock))
            return true;
    }
    return false;
}

static bool calling_thread_holds(PyObject *lock, bool line_event) {
    int kind = lock_kind(lock);
    if (kind < 0)
        return false;
    if (kind == (int)kRLockKind)
        return lock_query_says_true(gLockKinds[kind].query, lock);
    if (!lock_query_says_true(gLockKinds[kind].query, lock))
        return false;
    // Held by some thread: the walk can make frame objects, and what it holds is held.
    PyRef keep_lock = PyRef::borrow(lock);
    bool held = calling_thread_in_with_on(lock, line_event);
    // A frame object that the walk could not make ends it, with an error of its own.
    PyErr_Clear();
    return held;
}

tFoundLock gFoundLocks[2] = {{nullptr, nullptr}, {nullptr, nullptr}};

static void remember_lock(size_t i, PyObject *lock) {
    tFoundLock *found = &gFoundLocks[i];
    if (found->lock == lock)
        return;
    PyObject *old = found->lock;
    Py_XINCREF(lock);
    found->lock = lock;
    int kind = lock != nullptr ? lock_kind(lock) : -1;
    found->query = kind >= 0 ? gLockKinds[kind].query : nullptr;
    release_later(old);
}

// Nothing here runs Python code until a plain lock is found held: the lookups are of
// strings in dictionaries of strings, and the locks' own functions are of C code.
static bool holds_threading_lock(bool line_event) {
    if (!lock_names_made())
        return false;
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *threading = modules != nullptr && PyDict_Check(modules) ? PyDict_GetItem(modules, gThreadingName)
                                                                       : nullptr;
    PyObject *globals = threading != nullptr && PyModule_Check(threading) ? PyModule_GetDict(threading) : nullptr;
    PyObject *locks[2] = {nullptr, nullptr};
    for (size_t i = 0; i < 2 && globals != nullptr; ++i)
        locks[i] = PyDict_GetItem(globals, gLockNames[i]);
    bool held = false;
    for (PyObject *lock : locks)
        held = held || (lock != nullptr && calling_thread_holds(lock, line_event));
    // Last: the release of a lock found before, which the module no longer binds, can run
    // a finalizer.
    for (size_t i = 0; i < 2; ++i)
        remember_lock(i, locks[i]);
    return held;
}

bool calling_thread_holds_threading_lock(bool line_event) {
    PendingErrorKeeper keep_error;
    return holds_threading_lock(line_event);
}

tThreadData *new_thread_data(PyThreadState *tstate) {
    tThreadData *data = (tThreadData *)malloc(sizeof(tThreadData));
    if (data == nullptr)
        return nullptr;
    data->tracing = 0;
    data->global_tracer_set = 0;
    data->tstate_id = (Py_uintptr_t)tstate;
    data->thread_id = tstate_thread_ident(tstate);
    Py_INCREF(Py_None);
    data->thread_name = Py_None;
    Py_INCREF(Py_None);
    data->bot_frame = Py_None;
    data->stop_frame = nullptr;
    Py_INCREF(Py_None);
    data->return_frame = Py_None;
    Py_INCREF(Py_None);
    data->curr_frame = Py_None;
    data->sub_language_marker = nullptr;
    data->sub_language_hook = nullptr;
    data->exiting_on_exception = 0;
    data->quiet_frame = nullptr;
    data->quiet_stop_frame = nullptr;
    data->quiet_bot_frame = nullptr;
    data->unwind.valid = false;
    data->records = tRecordFrames{nullptr, nullptr, 0, 0, 0};
    return data;
}

// Frees a record no table holds. Its frames can be the last references to them, and their
// release can run any Python code: nothing may be read from the record afterwards.
static void free_thread_data_now(void *record) {
    tThreadData *data = static_cast<tThreadData *>(record);
    PyObject *refs[] = {data->bot_frame, data->stop_frame, data->return_frame, data->curr_frame,
                        data->thread_name, data->sub_language_marker, data->sub_language_hook};
    free(data->records.frames);
    free(data);
    for (PyObject *ref : refs)
        Py_XDECREF(ref);
}

// A step of the tracer may still hold the record (a callback, an audit hook or a finalizer
// dropped it in the middle of the step's work): it goes when the last step has ended. The
// frames it lists as holding exception records are handed over at once.
void free_thread_data(tThreadData *data) {
    records_thread_unfollowed(data);
    defer_call(free_thread_data_now, data);
}

// Nearly every event of a thread asks for its own record several times, and threads switch
// far less often than events happen.
tLastFoundThread gLastFound = {nullptr, nullptr, nullptr};

static void forget_last_found() { gLastFound = {nullptr, nullptr, nullptr}; }

tThreadData *find_thread_data_in_table(CUt_HashTable *table, PyThreadState *tstate) {
    CUt_HashEntry *entry = CU_FindHashEntry(table, &tstate);
    if (entry == nullptr)
        return nullptr;
    tThreadData *data = (tThreadData *)CU_GetHashValue(entry);
    gLastFound = {table, tstate, data};
    return data;
}

tThreadData *insert_new_thread_data(CUt_HashTable *table, PyThreadState *tstate) {
    tThreadData *data = new_thread_data(tstate);
    int is_new = 0;
    CUt_HashEntry *entry = data != nullptr ? CU_CreateHashEntry(table, &tstate, &is_new) : nullptr;
    if (entry == nullptr) {
        PyErr_SetString(PyExc_MemoryError, "Out of memory");
        if (data != nullptr)
            free_thread_data(data);
        return nullptr;
    }
    CU_SetHashValue(entry, data);
    return data;
}

void remove_thread_data(CUt_HashTable *table, PyThreadState *tstate) {
    CUt_HashEntry *entry = CU_FindHashEntry(table, &tstate);
    if (entry == nullptr)
        return;
    tThreadData *data = (tThreadData *)CU_GetHashValue(entry);
    forget_last_found();
    CU_DeleteHashEntry(entry);
    free_thread_data(data);
}

void init_thread_table(CUt_HashTable *table) {
    forget_last_found();
    CU_InitHashTable(table, sizeof(PyThreadState *));
}

void clear_thread_table(CUt_HashTable *table) {
    // The records go once the table is whole again.
    tTracerStep step;
    forget_last_found();
    CUt_HashSearch search;
    for (CUt_HashEntry *entry = CU_FirstHashEntry(table, &search); entry != nullptr;
         entry = CU_NextHashEntry(&search))
        free_thread_data((tThreadData *)CU_GetHashValue(entry));
    CU_DeleteHashTable(table);
    init_thread_table(table);
}

PyObject *id_for_tstate_ptr(PyThreadState *tstate) { return PyLong_FromVoidPtr((void *)tstate); }

PyThreadState *tstate_ptr_for_id(PyObject *id) {
    if (!mv_is_int(id))
        return nullptr;
    void *ptr = PyLong_AsVoidPtr(id);
    if (ptr == nullptr && PyErr_Occurred()) {
        PyErr_Clear();
        return nullptr;
    }
    return (PyThreadState *)ptr;
}

// ---------------------------------------------------------------------------------------
// Module functions.

// The thread functions read their first argument straight from the tuple; a call without
// it is refused instead of reading past the tuple.
static PyObject *first_arg(PyObject *args, const char *name) {
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly 1 argument", name);
        return nullptr;
    }
    return PyTuple_GET_ITEM(args, 0);
}

// The record a thread id names, or null; there is none before init (nor a table).
static tThreadData *record_for_id(PyObject *id) {
    if (!tracer_initialised())
        return nullptr;
    return find_thread_data(&gSelf.thread_data, tstate_ptr_for_id(id));
}

PyObject *_tracer_get_threads(PyObject *self, PyObject *args) {
    PyRef list(PyList_New(0));
    if (!list) {
        PyErr_SetString(PyExc_MemoryError, "Out of memory");
        return nullptr;
    }
    CUt_HashSearch search;
    for (CUt_HashEntry *entry = CU_FirstHashEntry(&gSelf.thread_data, &search); entry != nullptr;
         entry = CU_NextHashEntry(&search)) {
        tThreadData *data = (tThreadData *)CU_GetHashValue(entry);
        PyRef id(id_for_tstate_ptr((PyThreadState *)data->tstate_id));
        if (!id || PyList_Append(list.get(), id.get()) != 0) {
            PyErr_Clear();
            PyErr_SetString(PyExc_MemoryError, "Out of memory");
            return nullptr;
        }
    }
    return list.release();
}

PyObject *_tracer_get_curr_frame(PyObject *self, PyObject *args) {
    PyObject *id = first_arg(args, "get_curr_frame");
    if (id == nullptr)
        return nullptr;
    tThreadData *data = record_for_id(id);
    if (data == nullptr) {
        PyErr_SetString(PyExc_IndexError, "get_curr_frame called for unknown or terminated thread");
        return nullptr;
    }
    Py_INCREF(data->curr_frame);
    return data->curr_frame;
}

PyObject *_tracer_get_thread_name(PyObject *self, PyObject *args) {
    PyObject *id = first_arg(args, "get_thread_name");
    if (id == nullptr)
        return nullptr;
    tThreadData *data = record_for_id(id);
    PyObject *name = (data != nullptr && data->thread_name != nullptr) ? data->thread_name : Py_None;
    Py_INCREF(name);
    return name;
}

PyObject *_tracer_is_botframe(PyObject *self, PyObject *args) {
    PyObject *frame = first_arg(args, "is_botframe");
    if (frame == nullptr)
        return nullptr;
    tThreadData *data = tracer_initialised() ? find_thread_data(&gSelf.thread_data, PyThreadState_Get()) : nullptr;
    return mv_int_from_long(data != nullptr && data->bot_frame == frame ? 1 : 0);
}

PyObject *get_current_tstate_id(PyObject *self, PyObject *args) {
    if (!PyArg_ParseTuple(args, ":get_current_tstate_id"))
        return nullptr;
    return id_for_tstate_ptr(PyThreadState_Get());
}

PyObject *get_thread_ident_for_tstate_id(PyObject *self, PyObject *args) {
    PyObject *id;
    if (!PyArg_ParseTuple(args, "O:get_thread_ident_for_tstate_id", &id))
        return nullptr;
    tThreadData *data = record_for_id(id);
    if (data == nullptr)
        Py_RETURN_NONE;
    return mv_int_from_long(data->thread_id);
}
