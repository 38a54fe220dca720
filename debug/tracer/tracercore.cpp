// The tracer record and its life cycle: init fills it in a fixed order, reset empties the
// per-run state, destroy does the same and drops one more object.
#include "tracercore.h"

#include "bpops.h"
#include "dbgcommon.h"
#include "exceptops.h"
#include "dprintf.h"
#include "pyref.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef _WIN32
#include <process.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

extern "C" {
tTracerData gSelf;
}

// Set once an init has filled the record (its tables, callbacks and import function).
static bool gTracerReady = false;

bool tracer_initialised() { return gTracerReady; }

PyObject *refuse_before_init(const char *name) {
    PyErr_Format(PyExc_RuntimeError, "%s() called before init()", name);
    return nullptr;
}

static void watch_forks();
static pid_t current_pid();

// Frames (and, where counted apart, C calls) that the debug server's callbacks may take
// above the recursion limit: a stop, or the thread policy that takes a pause, can come at
// the deepest frame the program reaches.
static const int kCallbackRecursionRoom = 100;

PyObject *_tracer_init(PyObject *self, PyObject *args) {
    do_dprintf(kLogCore, "STARTING KELVARIN INIT\n");
    fflush(stdout);
    fflush(stderr);

    float idle_period;
    int exception_mode;
    PyObject *install_thread_hooks_cb, *idle_cb, *line_cb, *return_cb, *exception_cb, *quit_cb;
    PyObject *import_cb, *default_import, *dprintf_file, *internal_modules_map;
    if (!PyArg_ParseTuple(args, "fiOOOOOOOOOO:tracer_init", &idle_period, &exception_mode,
                          &install_thread_hooks_cb, &idle_cb, &line_cb, &return_cb, &exception_cb, &quit_cb,
                          &import_cb, &default_import, &dprintf_file, &internal_modules_map))
        return nullptr;

    struct {
        bool ok;
        const char *message;
    } checks[] = {
        {PyCallable_Check(install_thread_hooks_cb) != 0, "install_thread_hooks_cb must be callable"},
        {PyCallable_Check(idle_cb) != 0, "idle_cb must be callable"},
        {PyCallable_Check(line_cb) != 0, "line_cb must be callable"},
        {PyCallable_Check(return_cb) != 0, "return_cb must be callable"},
        {PyCallable_Check(exception_cb) != 0, "exception_cb must be callable"},
        {PyCallable_Check(quit_cb) != 0, "quit_cb must be callable"},
        {import_cb == Py_None || PyCallable_Check(import_cb), "import_cb must be None or callable"},
        {PyCallable_Check(default_import) != 0, "default_import must be callable"},
        {PyDict_Check(internal_modules_map) != 0, "internal_modules_map must be a dict"},
    };
    for (const auto &check : checks) {
        if (!check.ok) {
            PyErr_SetString(PyExc_TypeError, check.message);
            return nullptr;
        }
    }

    if (!__tracer_init(gModuleSelf, idle_period, exception_mode, install_thread_hooks_cb, idle_cb, line_cb,
                       return_cb, exception_cb, quit_cb, import_cb, default_import, dprintf_file,
                       internal_modules_map))
        return nullptr;

    do_dprintf(kLogCore, "DONE WITH INIT KELVARIN\n");
    Py_RETURN_NONE;
}

// Whether fn is this module's own import hook (compared by identity: nothing of the
// debug server's runs here).
static bool is_own_import_hook(PyObject *module, PyObject *fn) {
    if (module == nullptr)
        return false;
    PyRef hook(PyObject_GetAttrString(module, "__import__"));
    if (!hook) {
        PyErr_Clear();
        return false;
    }
    return hook.get() == fn;
}

// A later init replaces what an earlier one stored without releasing it: init may run inside
// a callback, and a thread may still be handling an event with those objects.
static void store_new_ref(PyObject *&field, PyObject *value) {
    Py_XINCREF(value);
    field = value;
}

// An init that fails part way has replaced some of the record and left some of it missing
// (no sys module, no file-operations data): the module answers as before init until an
// init succeeds.
static int init_failed_part_way() {
    gTracerReady = false;
    return 0;
}

int __tracer_init(PyObject *module, float idle_period, int exception_mode, PyObject *install_thread_hooks_cb,
                  PyObject *idle_cb, PyObject *line_cb, PyObject *return_cb, PyObject *exception_cb,
                  PyObject *quit_cb, PyObject *import_cb, PyObject *default_import, PyObject *dprintf_file,
                  PyObject *internal_modules_map) {
    close_quiet_gate();
    note_unfollowed_run();
    set_dprintf_file(dprintf_file);
    do_dprintf(kLogCore, "INIT CORE\n");

    gSelf.tracing = 0;
    set_idle_period(idle_period);
    gSelf.idling = 0;
    gSelf.exception_mode = exception_mode;

    // A default import that is this module's own hook (what the builtins hold after an
    // earlier init) is refused by the hook installation below, and not stored even for a
    // moment where an earlier import function exists: the hook in the builtins would call
    // itself for every import of the process, the import of sys a few steps on included.
    bool keep_earlier_import = gSelf.default_import != nullptr && is_own_import_hook(module, default_import);
    store_new_ref(gSelf.install_thread_hooks_cb, install_thread_hooks_cb);
    store_new_ref(gSelf.idle_cb, idle_cb);
    store_new_ref(gSelf.line_cb, line_cb);
    store_new_ref(gSelf.return_cb, return_cb);
    store_new_ref(gSelf.exception_cb, exception_cb);
    store_new_ref(gSelf.quit_cb, quit_cb);
    store_new_ref(gSelf.import_cb, import_cb);
    if (!keep_earlier_import)
        store_new_ref(gSelf.default_import, default_import);
    store_new_ref(gSelf.internal_modules_map, internal_modules_map);

    init_thread_table(&gSelf.thread_data);

    // The tracer mutex is made once per process and kept by a later init: init may be
    // called from a stop callback, whose thread holds the mutex while other threads wait
    // for it, and they must all go on with the lock they hold and wait for. A child made
    // by fork makes its own: the threads that may hold the parent's are not in it.
    if (gSelf.mutex == nullptr || gSelf.pid != current_pid()) {
        gSelf.mutex = allocate_thread_mutex();
        gSelf.mutex_thread_id = -1;
    }

    store_new_ref(gSelf.trace_module, module);
    gSelf.trace_function = module != nullptr ? PyObject_GetAttrString(module, "trace_dispatch") : nullptr;
    if (gSelf.trace_function == nullptr)
        PyErr_Clear();

    // The import of sys goes through the builtins' import function, which after an earlier
    // init is the module's own hook: the record stays in use until here.
    gSelf.sys_module = PyImport_ImportModule("sys");
    if (gSelf.sys_module == nullptr)
        return init_failed_part_way();
    gSelf.sys_settrace = PyObject_GetAttrString(gSelf.sys_module, "settrace");
    gSelf.sys_exc_info = PyObject_GetAttrString(gSelf.sys_module, "exc_info");
    if (gSelf.sys_settrace == nullptr || gSelf.sys_exc_info == nullptr)
        PyErr_Clear();

    gSelf.always_stop_excepts = nullptr;
    gSelf.never_stop_excepts = nullptr;
    gSelf.ignored_handlers = nullptr;
    gSelf.catch_all_code_objects = nullptr;

    gSelf.autoquit = 1;
    gSelf.debug_all_threads = 1;
    gSelf.debug_thread_cb = nullptr;
    CU_InitHashTable(&gSelf.debug_thread_map, kDebugThreadKeySize);

    gSelf.idle_instruction_count = 0;
    gSelf.idle_instruction_threshold = 10;
    gSelf.idle_time_threshold = 0;

    gSelf.file_ops_data = create_file_ops_data();
    if (gSelf.file_ops_data == nullptr) {
        PyErr_SetString(PyExc_MemoryError, "Out of memory");
        return init_failed_part_way();
    }
    InitCOPathnameTable(&gSelf.co_pathname_table, gSelf.file_ops_data);
    __tracer_init_bp_ops_data(&gSelf.bp_ops_data, &gSelf.co_pathname_table);
    __tracer_init_exception_filters(&gSelf.exception_filters);

    gSelf.newly_imported_module_files = PyList_New(0);
    if (gSelf.newly_imported_module_files == nullptr)
        return init_failed_part_way();
    gSelf.import_hook = nullptr;
    gSelf.import_cb_active = 0;
    gSelf.import_level = 0;
    // A hook that cannot be installed fails init, once every step is done.
    PyObject *hook_error_type = nullptr, *hook_error_value = nullptr, *hook_error_tb = nullptr;
    int hooked = __tracer_install_import_hook(default_import);
    if (hooked <= 0)
        PyErr_Fetch(&hook_error_type, &hook_error_value, &hook_error_tb);

    __tracer_init_sub_languages();

    gSelf.stat_instructions = 0;
    gSelf.stat_imports = 0;

    gSelf.pid = current_pid();
    watch_forks();
    init_exc_data(&gSelf.exc_data);
    gTracerReady = true;
    refresh_quiet_gate();
    if (hooked <= 0) {
        PyErr_Restore(hook_error_type, hook_error_value, hook_error_tb);
        return 0;
    }
    return 1;
}

// The thread-hooks callback runs inside these functions: when it raised, the function has
// still done all its steps and then fails with that error rather than answering None with
// an error pending, which the interpreter refuses.
static PyObject *none_or_pending_error() {
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *_tracer_reset(PyObject *self, PyObject *args) {
    do_dprintf(kLogCore, "RESET REACHED\n");
    // Before init there is nothing to reset (and no callback to tell).
    if (!tracer_initialised())
        Py_RETURN_NONE;
    __tracer_reset();
    return none_or_pending_error();
}

void __tracer_reset() {
    __tracer_stop_trace();
    // An error of the thread-hooks callback is the caller's, once everything below is done
    // (freeing thread records and breakpoints can run Python code).
    PendingErrorKeeper keep_hooks_error;

    do_dprintf(kLogCore, "RESET THREAD TABLE\n");
    clear_thread_table(&gSelf.thread_data);
    __tracer_clear_exception_filters(&gSelf.exception_filters);

    __tracer_clear_bp_ops_data(&gSelf.bp_ops_data, &gSelf.co_pathname_table);
    PyObject *fresh_imports = PyList_New(0);
    if (fresh_imports != nullptr) {
        PyObject *old_imports = gSelf.newly_imported_module_files;
        gSelf.newly_imported_module_files = fresh_imports;
        release_later(old_imports);
    }

    gSelf.autoquit = 1;
    gSelf.debug_all_threads = 1;

    close_quiet_gate();
    clear_owned(gSelf.debug_thread_cb);
    refresh_quiet_gate();
    CU_DeleteHashTable(&gSelf.debug_thread_map);
    CU_InitHashTable(&gSelf.debug_thread_map, kDebugThreadKeySize);

    clear_owned(gSelf.always_stop_excepts);
    clear_owned(gSelf.never_stop_excepts);
    clear_owned(gSelf.ignored_handlers);
    reset_exc_data(&gSelf.exc_data);
}

PyObject *_tracer_destroy(PyObject *self, PyObject *args) {
    do_dprintf(kLogCore, "DESTROY REACHED\n");
    if (!tracer_initialised())
        Py_RETURN_NONE;
    __tracer_destroy();
    return none_or_pending_error();
}

void __tracer_destroy() {
    do_dprintf(kLogCore, "DESTROY REACHED\n");
    __tracer_reset();
    clear_owned(gSelf.catch_all_code_objects);
}

// ---------------------------------------------------------------------------------------
// Tracing on and off. A thread is marked while its frames carry trace_function as f_trace,
// and armed while c_dispatch is its interpreter-level trace function; marking is done for
// all threads at once, arming only ever by the thread itself (PyEval_SetTrace acts on the
// calling thread).

// A frame's local trace function, and a thread's interpreter-level one, replaced: the old
// one can be the last reference to an object with a finalizer, and setting the thread's
// raises the audit event sys.settrace, whose hooks run any Python code. The old one is
// held across the change and released as every release of a step is.
[[gnu::always_inline]] static inline void set_frame_trace(PyFrameObject *frame, PyObject *fn) {
    release_later(frame_exchange_trace(frame, fn));
}

static void set_thread_trace(Py_tracefunc fn, PyObject *obj) {
    PyObject *old = PyThreadState_Get()->c_traceobj;
    Py_XINCREF(old);
    PyEval_SetTrace(fn, obj);
    release_later(old);
}

// ---------------------------------------------------------------------------------------
// Walks over threads and their frames. Marking and unmarking run Python code on the way (the
// log writer, the lookups of the frames' files, a collection started by an allocation, with
// its finalizers), and that code lets other threads run: a thread that ends meanwhile takes
// its thread state and its frames with it. So a walk first takes, running no Python code,
// what it works on: the interpreter's thread states, each looked for again at its turn, and
// at that turn references to the thread's frames. While it works, a thread state is only a
// number: the key of the thread's record, and what its log lines show.

// Moves the first `count` items of *items into a new array of `capacity` items; false, and
// nothing changed, when there is no memory for it.
template <typename T> static bool grow(T **items, size_t count, size_t capacity) {
    T *grown = static_cast<T *>(malloc(capacity * sizeof(T)));
    if (grown == nullptr)
        return false;
    if (count != 0)
        memcpy(grown, *items, count * sizeof(T));
    free(*items);
    *items = grown;
    return true;
}

// A thread's frames, innermost first, held (owned references) for as long as the walk works
// on them.
class tFrameChain {
public:
    tFrameChain() : frames_(nullptr), count_(0) {}
    tFrameChain(const tFrameChain &) = delete;
    tFrameChain &operator=(const tFrameChain &) = delete;
    ~tFrameChain() {
        for (size_t i = 0; i < count_; ++i)
            release_later(frames_[i]);
        free(frames_);
    }

    // Takes the frames of a live thread state; false when memory ran out (nothing is held).
    bool gather(PyThreadState *tstate) {
        NoCollection no_collection;
        size_t capacity = 0;
        for (PyObject *f = (PyObject *)tstate_frame(tstate); f != nullptr; f = frame_back(f)) {
            if (count_ == capacity) {
                capacity = capacity != 0 ? capacity * 2 : 64;
                if (!grow(&frames_, count_, capacity)) {
                    // Frames of a live thread: these are never the last references.
                    for (size_t i = 0; i < count_; ++i)
                        Py_DECREF(frames_[i]);
                    count_ = 0;
                    return false;
                }
            }
            Py_INCREF(f);
            frames_[count_++] = f;
        }
        return true;
    }

    size_t size() const { return count_; }
    PyObject *operator[](size_t i) const { return frames_[i]; }
    PyObject *const *frames() const { return frames_; }

private:
    PyObject **frames_;
    size_t count_;
};

// The thread states of an interpreter, in the order of its list. Each is looked for again
// before its turn: one that is gone, or whose address a later thread state has taken, is
// passed over.
class tThreadStates {
public:
    // Takes the interpreter's list (where memory runs out, its head only).
    explicit tThreadStates(PyInterpreterState *interp) : interp_(interp), states_(nullptr), count_(0) {
        size_t capacity = 0;
        for (PyThreadState *ts = PyInterpreterState_ThreadHead(interp); ts != nullptr; ts = PyThreadState_Next(ts)) {
            if (count_ == capacity) {
                capacity = capacity != 0 ? capacity * 2 : 16;
                if (!grow(&states_, count_, capacity))
                    return;
            }
            states_[count_++] = {ts, tstate_serial(ts)};
        }
    }
    tThreadStates(const tThreadStates &) = delete;
    tThreadStates &operator=(const tThreadStates &) = delete;
    ~tThreadStates() { free(states_); }

    size_t size() const { return count_; }
    // The i-th thread state if it is still the interpreter's, else null.
    PyThreadState *live(size_t i) const {
        for (PyThreadState *ts = PyInterpreterState_ThreadHead(interp_); ts != nullptr; ts = PyThreadState_Next(ts)) {
            if (ts == states_[i].tstate)
                return tstate_serial(ts) == states_[i].serial ? ts : nullptr;
        }
        return nullptr;
    }

private:
    struct tState {
        PyThreadState *tstate;  // compared, never followed
        unsigned long long serial;
    };
    PyInterpreterState *interp_;
    tState *states_;
    size_t count_;
};

void remove_tracer_from_frames(PyThreadState *tstate) {
    tThreadData *data = find_thread_data(&gSelf.thread_data, tstate);
    if (data != nullptr)
        data->tracing = 0;
    records_thread_unfollowed(data);
    // Where memory has run out the marks stay: the thread's events find tracing off.
    tFrameChain chain;
    if (!chain.gather(tstate))
        return;
    for (size_t i = 0; i < chain.size(); ++i) {
        PyObject *f = chain[i];
        if (!is_exact_frame(f))
            continue;
        PyFrameObject *frame = (PyFrameObject *)f;
        if (frame_trace_is(frame, gSelf.trace_function)) {
            do_dprintf(kLogCore, "\tremoving from thread state; frame = %p\n", (void *)frame);
            set_frame_trace(frame, nullptr);
        }
    }
}

void remove_tracer(PyInterpreterState *interp) {
    tThreadStates threads(interp);
    for (size_t i = 0; i < threads.size(); ++i) {
        PyThreadState *ts = threads.live(i);
        if (ts != nullptr)
            remove_tracer_from_frames(ts);
    }
}

// Disarms the calling thread. Whether it is armed is asked of the thread itself too, not
// only of its record: after reset, destroy or a later init its record is new, or there is
// none, and does not know that the thread was armed before.
static void disarm_calling_thread(tThreadData *data) {
    // Its code runs unseen from here on.
    records_thread_unfollowed(data);
    if ((data != nullptr && data->global_tracer_set != 0) || tstate_trace_function_is(PyThreadState_Get(), c_dispatch))
        set_thread_trace(nullptr, nullptr);
    if (data != nullptr)
        data->global_tracer_set = 0;
}

int set_global_trace_function(bool on) {
    tThreadData *data = insert_thread_data(&gSelf.thread_data, PyThreadState_Get());
    if (data == nullptr)
        return 0;
    if (!on) {
        disarm_calling_thread(data);
        return 1;
    }
    if (data->global_tracer_set != 0)
        return 1;
    note_break_shape_change();
    forget_quiet_frame(data);
    set_thread_trace(c_dispatch, gSelf.trace_function);
    data->global_tracer_set = 1;
    return 1;
}

void install_start_thread_hooks(int flag) {
    PyRef args(PyTuple_New(1));
    if (!args) {
        PyErr_SetString(PyExc_MemoryError, "Out of memory");
        return;
    }
    PyObject *value = mv_int_from_long(flag);
    if (value == nullptr)
        return;
    PyTuple_SET_ITEM(args.get(), 0, value);
    note_unfollowed_run();
    PyRef result(PyObject_CallObject(gSelf.install_thread_hooks_cb, args.get()));
}

void __tracer_stop_trace() {
    PyThreadState *tstate = PyThreadState_Get();
    do_dprintf(kLogCore, "in __tracer_stop_trace()\n");
    note_unfollowed_run();
    gSelf.tracing = 0;
    close_quiet_gate();
    records_all_unfollowed();
    remove_tracer(tstate->interp);
    set_global_trace_function(false);
    install_start_thread_hooks(0);
}

// A file name from the path table, pruned to its ".py" form, in a buffer of our own: the
// table's text can be replaced by the next lookup.
static bool frame_py_file(PyObject *frame, char *buffer, size_t size) {
    const char *path = __tracer_get_full_path(&gSelf.co_pathname_table, (PyFrameObject *)frame);
    if (path == nullptr || path[0] == '\0')
        return false;
    size_t len = strlen(path);
    if (len >= size)
        len = size - 1;
    memcpy(buffer, path, len);
    buffer[len] = '\0';
    prune_py_c_or_o(buffer);
    return true;
}

// Longest name the path table gives, and its terminator.
static char gInternalPathBuffer[32000 + 1];

int is_internal_frame(PyObject *frame) {
    if (!frame_py_file(frame, gInternalPathBuffer, sizeof gInternalPathBuffer))
        return 0;
    PyRef key(mv_text_from_c(gInternalPathBuffer));
    if (!key) {
        PyErr_Clear();
        return 0;
    }
    return PyDict_GetItem(gSelf.internal_modules_map, key.get()) != nullptr ? 1 : 0;
}

PyObject *is_internal_frame_wrap(PyObject *self, PyObject *args) {
    PyObject *frame;
    if (!PyArg_ParseTuple(args, "O!:is_internal_frame", &PyFrame_Type, &frame))
        return nullptr;
    // Before init no module is the debugger's own.
    if (!tracer_initialised())
        return mv_int_from_long(0);
    return mv_int_from_long(is_internal_frame(frame));
}

static int __is_threading_bootstrap(PyObject *frame) {
    const char *name = _pystring_to_c_string(frame_code((PyFrameObject *)frame)->co_name);
    if (name == nullptr) {
        PyErr_Clear();
        return 0;
    }
    if (strcmp(name, "__bootstrap") != 0)
        return 0;
    if (!frame_py_file(frame, gInternalPathBuffer, sizeof gInternalPathBuffer))
        return 0;
    static const char suffix[] = "threading.py";
    size_t len = strlen(gInternalPathBuffer), slen = sizeof suffix - 1;
    return len >= slen && strcmp(gInternalPathBuffer + len - slen, suffix) == 0 ? 1 : 0;
}

tThreadData *install_tracer_into_frames(PyThreadState *tstate) {
    tThreadData *data = insert_thread_data(&gSelf.thread_data, tstate);
    if (data == nullptr)
        return nullptr;
    tFrameChain chain;
    if (!chain.gather(tstate)) {
        PyErr_SetString(PyExc_MemoryError, "Out of memory");
        return nullptr;
    }
    forget_quiet_frame(data);
    set_owned(data->curr_frame, Py_None);
    set_owned(data->bot_frame, Py_None);
    PyObject *thread_name = nullptr;  // owned; unset until the innermost frame decides
    bool marker_on_stack = false;
    for (size_t i = 0; i < chain.size(); ++i) {
        PyObject *f = chain[i];
        do_dprintf(kLogCore, "\tinserting into thread state %p; frame = %p\n", (void *)tstate, (void *)f);
        marker_on_stack = marker_on_stack || f == data->sub_language_marker;
        if (!is_exact_frame(f))
            continue;
        set_frame_trace((PyFrameObject *)f, gSelf.trace_function);
        set_owned(data->bot_frame, f);
        if (thread_name == nullptr) {
            PyObject *back = i + 1 < chain.size() ? chain[i + 1] : nullptr;
            if (back != nullptr && is_exact_frame(back) && (__is_threading_bootstrap(back) || is_internal_frame(back)) &&
                !is_internal_frame(f)) {
                thread_name = frame_code((PyFrameObject *)f)->co_name;
                Py_INCREF(thread_name);
            } else {
                thread_name = Py_None;
                Py_INCREF(thread_name);
            }
        }
    }
    if (thread_name == nullptr) {
        thread_name = Py_None;
        Py_INCREF(thread_name);
    }
    // A marker frame that returned while the thread was not traced left its activation
    // behind; it ends here.
    __tracer_sub_language_check_marker(data, marker_on_stack);
    records_take_up_stack(data, chain.frames(), chain.size());
    PyObject *old = data->thread_name;
    data->thread_name = thread_name;
    release_later(old);
    data->tracing = 1;
    return data;
}

void install_tracer(PyInterpreterState *interp) {
    tThreadStates threads(interp);
    for (size_t i = 0; i < threads.size(); ++i) {
        PyThreadState *ts = threads.live(i);
        if (ts != nullptr)
            install_tracer_into_frames(ts);
    }
}

int __tracer_start_trace() {
    PyThreadState *tstate = PyThreadState_Get();
    do_dprintf(kLogCore, "START TRACING\n");
    if (gSelf.tracing == 1)
        return 1;
    note_unfollowed_run();  // the events' count starts again
    records_all_unfollowed();
    gSelf.stat_instructions = 0;
    gSelf.tracing = 1;
    refresh_quiet_gate();
    note_break_shape_change();
    initial_module_scan();
    install_tracer(tstate->interp);
    set_global_trace_function(true);
    install_start_thread_hooks(1);
    return 1;
}

PyObject *_tracer_start_trace(PyObject *self, PyObject *args) {
    if (!tracer_initialised())
        return refuse_before_init("start_trace");
    __tracer_start_trace();
    return none_or_pending_error();
}

PyObject *_tracer_stop_trace(PyObject *self, PyObject *args) {
    do_dprintf(kLogCore, "STOP TRACE AFTER %llu INSTRUCTIONS\n", (unsigned long long)gSelf.stat_instructions);
    do_dprintf(kLogCore, "%llu IMPORT HOOK CALLS WERE MADE\n", (unsigned long long)gSelf.stat_imports);
    do_dprintf(kLogCore, "%llu UNIQUE IMPORTS WERE MADE\n",
               (unsigned long long)gSelf.bp_ops_data.unique_import_count);
    if (!PyArg_ParseTuple(args, ":tracer_stop_trace"))
        return nullptr;
    if (!tracer_initialised())
        Py_RETURN_NONE;
    __tracer_stop_trace();
    return none_or_pending_error();
}

// The three values of a trace function's call (frame, event name, argument), read by
// position: a call of another shape is refused, naming the function called, before
// anything is read or changed.
static bool trace_call_args(PyObject *args, const char *name, PyObject **frame, PyObject **event, PyObject **arg) {
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 3) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly 3 arguments (frame, event, arg)", name);
        return false;
    }
    *frame = PyTuple_GET_ITEM(args, 0);
    *event = PyTuple_GET_ITEM(args, 1);
    *arg = PyTuple_GET_ITEM(args, 2);
    if (!is_exact_frame(*frame)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 1 must be a frame", name);
        return false;
    }
    return true;
}

PyObject *_tracer_bootstrap_new_thread(PyObject *self, PyObject *args) {
    PyObject *frame, *event, *arg;
    if (!trace_call_args(args, "bootstrap_new_thread", &frame, &event, &arg))
        return nullptr;
    // Before init nothing traces: the thread is not taken up.
    if (!tracer_initialised())
        Py_RETURN_NONE;
    {
        tTracerStep step;
        PyThreadState *tstate = PyThreadState_Get();
        remove_thread_data(&gSelf.thread_data, tstate);
        install_tracer_into_frames(tstate);
        set_global_trace_function(true);
    }
    return _tracer_trace_dispatch(self, args);
}

PyObject *_tracer_thread_exiting(PyObject *self, PyObject *args) {
    if (!tracer_initialised())
        Py_RETURN_NONE;
    remove_thread_data(&gSelf.thread_data, PyThreadState_Get());
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------
// The dispatch pipeline: every event of a traced thread, through c_dispatch or the
// Python-level trace_dispatch.

#ifdef _WIN32
// Windows has no fork: every event belongs to the process that ran init, whose id is kept
// and never read.
static pid_t current_pid() { return _getpid(); }
static void watch_forks() {}
static inline bool event_of_other_process() { return false; }
#else
// The process the events belong to. A fork child gets its own id through the fork handler,
// so the per-event test is a comparison, not a system call.
static pid_t gCurrentPid = 0;
static pid_t current_pid() { return getpid(); }
static void note_fork_child() {
    gCurrentPid = getpid();
    refresh_quiet_gate();
}
static void watch_forks() {
    static bool registered = false;
    gCurrentPid = getpid();
    if (!registered) {
        pthread_atfork(nullptr, nullptr, note_fork_child);
        registered = true;
    }
}
static inline bool event_of_other_process() { return gCurrentPid != gSelf.pid; }
#endif

int __should_debug_thread(long thread_ident) {
    if (gSelf.debug_thread_cb == nullptr)
        return 1;
    long key = thread_ident;
    CUt_HashEntry *entry = CU_FindHashEntry(&gSelf.debug_thread_map, &key);
    if (entry != nullptr)
        return (int)(intptr_t)CU_GetHashValue(entry);
    int is_new = 0;
    entry = CU_CreateHashEntry(&gSelf.debug_thread_map, &key, &is_new);
    if (entry == nullptr) {
        do_dprintf(kLogCore, "failure to cache in debug_thread_map");
        return 1;
    }
    CU_SetHashValue(entry, (CUt_ClientData)0);
    PyRef arg(mv_int_from_long(thread_ident));
    PyRef answer;
    {
        ErrnoKeeper keep_errno;
        // The callback can run any Python code, which may drop the cache entry; keep the
        // callback alive and look the entry up again afterwards.
        PyRef cb = PyRef::borrow(gSelf.debug_thread_cb);
        RecursionRoom room(kCallbackRecursionRoom);
        if (arg)
            answer.reset(do_one_arg_call(cb.get(), arg.get()));
    }
    entry = CU_FindHashEntry(&gSelf.debug_thread_map, &key);
    if (!answer) {
        do_dprintf(kLogCore, "ignoring failure to call debug_thread_cb");
        if (entry != nullptr)
            CU_SetHashValue(entry, (CUt_ClientData)1);
        PyErr_Clear();
        return 1;
    }
    // An answer that is not an integer (or too wide for one) reads as -1, which debugs the
    // thread; its conversion error is the tracer's, never the program's.
    long value = mv_int_as_long(answer.get());
    if (value == -1 && PyErr_Occurred()) {
        do_dprintf(kLogCore, "ignoring answer of debug_thread_cb that is not an integer\n");
        DLOGEXCEPTION();
        PyErr_Clear();
    }
    if (entry != nullptr)
        CU_SetHashValue(entry, (CUt_ClientData)(intptr_t)(value != 0 ? 1 : 0));
    // Only whether it is 0 counts: a wide answer is not cut down to its low bits.
    return value != 0 ? 1 : 0;
}

void __clear_should_debug_thread_cache(long thread_ident) {
    long key = thread_ident;
    CUt_HashEntry *entry = CU_FindHashEntry(&gSelf.debug_thread_map, &key);
    if (entry != nullptr)
        CU_DeleteHashEntry(entry);
}

PyObject *_tracer_set_debug_thread_cb(PyObject *self, PyObject *args) {
    PyObject *cb;
    if (!PyArg_ParseTuple(args, "O:set_debug_thread_cb", &cb))
        return nullptr;
    close_quiet_gate();
    set_owned(gSelf.debug_thread_cb, cb);
    refresh_quiet_gate();
    CU_DeleteHashTable(&gSelf.debug_thread_map);
    CU_InitHashTable(&gSelf.debug_thread_map, kDebugThreadKeySize);
    Py_RETURN_NONE;
}

// With tracing off the event only disarms its thread: no record is made for it (one would
// list the thread in get_threads and make get_tracing answer 1 after reset).
// The calling thread's state is given by the caller, which has it already.
static void __tracer_set_curr_frame(PyThreadState *tstate, PyObject *frame) {
    tThreadData *data = gSelf.tracing != 0 ? insert_thread_data(&gSelf.thread_data, tstate)
                                           : find_thread_data(&gSelf.thread_data, tstate);
    if (data == nullptr) {
        PyErr_Clear();
        return;
    }
    set_owned(data->curr_frame, frame);
}

// A missing record needs nothing: a new one would hold None as well.
static void __tracer_clear_curr_frame(PyThreadState *tstate) {
    tThreadData *data = find_thread_data(&gSelf.thread_data, tstate);
    if (data != nullptr)
        set_owned(data->curr_frame, Py_None);
}

// The mutex is another thread's: that thread is stopped in a callback, or about to be. A
// thread that holds the interpreter's import lock must not wait for it: the stopped
// thread's callback may import a module or fork, which takes that lock, and neither thread
// would go on. It passes over its event instead, as a thread that the debug policy ignores
// does, and stops with the others at its first event once it has let the lock go. The
// question is asked only of a thread that would wait. (A thread that holds a lock of the
// threading module has had its event passed over before: see below.)
static bool __attribute__((noinline, cold)) must_not_wait_for_stopped_thread() {
    return calling_thread_holds_import_lock();
}

// A thread that holds a lock of the threading module passes over all its events until it
// lets the lock go, as it would if another thread were stopped: the debug server's code that
// an event of its own runs (a stop, the thread policy, a sub-language's hook) may list or
// start threads, which takes the lock again, and a plain lock (before 3.9, and
// _shutdown_locks_lock to 3.12) then waits for good, its holder included. Asked by the
// pipeline, never on the quiet path, which runs no Python code.
static bool __attribute__((noinline)) passes_over_for_threading_lock(bool line_event) {
    if (!calling_thread_holds_threading_lock(line_event))
        return false;
    do_dprintf(kLogCore, "passing over an event while holding a lock of the threading machinery\n");
    return true;
}

// Takes the mutex, waiting for it if need be: 1 when taken, 0 when the event must be passed
// over, -1 when a signal handler that ran during the wait raised (its exception set). Taking
// a free mutex stays a test and a store in the event's own code.
[[gnu::always_inline]] static inline int stop_other_threads(long thread_ident) {
    int acquired = acquire_thread_mutex(gSelf.mutex, 0);
    if (!acquired && !must_not_wait_for_stopped_thread())
        acquired = acquire_thread_mutex(gSelf.mutex, 1);
    if (acquired > 0) {
        gSelf.mutex_thread_id = thread_ident;
        close_quiet_gate();
    }
    return acquired;
}

static void start_other_threads(long thread_ident) {
    if (gSelf.mutex_thread_id == thread_ident) {
        gSelf.mutex_thread_id = -1;
        refresh_quiet_gate();
        release_thread_mutex(gSelf.mutex);
    }
}

// The event's wait for the mutex: the event's frame is shown as the thread's current one
// while it waits, and the wait is out of the event's step. As stop_other_threads answers:
// 0 when the event is passed over instead of waiting, -1 when a signal handler raised
// during the wait; then nothing of the event is left recorded. Whether the thread may wait
// is asked before its frame is shown, and again if the mutex was taken meanwhile (ending
// the step can run Python code).
[[gnu::always_inline]] static inline int wait_for_event_turn(tTracerStep &step, PyThreadState *tstate, PyObject *frame,
                                                            long ident) {
    if (!thread_mutex_free(gSelf.mutex) && must_not_wait_for_stopped_thread())
        return 0;
    __tracer_set_curr_frame(tstate, frame);
    step.end();
    int turn = stop_other_threads(ident);
    step.begin();
    if (turn <= 0)
        __tracer_clear_curr_frame(tstate);
    return turn;
}

static int __ensure_tracer_status(PyThreadState *tstate, long thread_ident) {
    tThreadData *data = find_thread_data(&gSelf.thread_data, tstate);
    if (data != nullptr)
        data->thread_id = tstate_thread_ident(tstate);
    if (gSelf.tracing == 0) {
        do_dprintf(kLogCore, "trace_dispatch called while not tracing; thread = %ld\n", thread_ident);
        remove_tracer_from_frames(tstate);
        disarm_calling_thread(data);
        return 0;
    }
    if (data == nullptr) {
        data = insert_thread_data(&gSelf.thread_data, tstate);
        if (data == nullptr)
            return 0;
    }
    if (data->tracing == 0)
        install_tracer_into_frames(tstate);
    if (data->global_tracer_set == 0)
        set_global_trace_function(true);
    return 1;
}

// Calls a callback whose failure the event ignores. Its error goes to the log and is
// cleared at once: the same event's dispatcher and stop callback must not run with it
// pending. An error already pending (a failed report) is kept.
void call_ignoring_failure(PyObject *cb, const char *name) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    {
        // The callback can run anything, init included: keep it alive for its own call.
        PyRef keep_cb = PyRef::borrow(cb);
        note_unfollowed_run();
        PyRef result(PyObject_CallObject(cb, nullptr));
        if (!result) {
            do_dprintf(kLogCore, "ignoring failure of %s\n", name);
            DLOGEXCEPTION();
            PyErr_Clear();
        }
    }
    PyErr_Restore(type, value, tb);
}

void set_idle_period(float period) {
    gSelf.idle_period = period;
    gSelf.idle_on = period > 0.0f ? 1 : 0;
}

static int do_idle() {
    if (gSelf.tracing == 0)
        return -1;
    if (gSelf.idling || !gSelf.idle_on)
        return 0;
    gSelf.idling = 1;
    gSelf.idle_instruction_count += 1;
    if (gSelf.idle_instruction_count > gSelf.idle_instruction_threshold) {
        gSelf.idle_instruction_count = 0;
        time_t now = time(nullptr);
        if (now >= gSelf.idle_time_threshold) {
            gSelf.idle_time_threshold = now + 1;
            call_ignoring_failure(gSelf.idle_cb, "idle_cb");
        }
    }
    gSelf.idling = 0;
    return 0;
}

// What an event leaves for the interpreter. A stop callback that raised has ended tracing
// of the thread, and its error is raised in the thread at the event, as for any trace
// function that raises: a trace function that answers 0 with an error set leaves the
// interpreter running with an exception pending, which it does not allow. Errors of the
// callbacks whose failure is ignored (idle, quit) are dropped where they are called; any
// other error left by an event that did not fail goes to the log and is dropped here.
static int settle_pending_error(bool failed) {
    if (!PyErr_Occurred())
        return 0;
    if (failed)
        return -1;
    DLOGEXCEPTION();
    PyErr_Clear();
    return 0;
}

// The pipeline's last steps, after the event's own work: a failed event, or one after which
// tracing is off, leaves the thread unarmed; then the current frame is cleared, the other
// threads are let go, and what the event leaves for the interpreter is settled.
static void disarm_if_over(PyThreadState *tstate, bool failed) {
    if (failed || gSelf.tracing == 0) {
        remove_tracer_from_frames(tstate);
        disarm_calling_thread(get_current_thread_data(&gSelf.thread_data));
    }
}

MV_HOT static int leave_event(PyThreadState *tstate, long ident, bool failed) {
    __tracer_clear_curr_frame(tstate);
    start_other_threads(ident);
    return settle_pending_error(failed);
}

// The frame remembered below the stop frame may end when it returns (or yields), and a
// later frame may then be made at its address; no other frame's return can end it while it
// runs or waits for a callee.
static inline void note_return_event(PyThreadState *tstate, PyObject *frame) {
    tThreadData *data = find_thread_data(&gSelf.thread_data, tstate);
    if (data != nullptr && data->quiet_frame == frame)
        forget_quiet_frame(data);
}

// Whether the stop decision's walk is known to find the stop frame above this frame: it is
// the frame remembered below the stop frame, or one called by it (a callee of a frame below
// the stop frame is below it too, and cannot be the stop frame or the bottom frame, which
// are older).
[[gnu::always_inline]] static inline bool known_below_stop_frame(tThreadData *data, PyFrameObject *frame) {
    if (data->quiet_frame == nullptr || data->stop_frame != data->quiet_stop_frame ||
        data->bot_frame != data->quiet_bot_frame || (PyObject *)frame == data->stop_frame)
        return false;
    return (PyObject *)frame == data->quiet_frame || (PyObject *)frame_f_back(frame) == data->quiet_frame;
}

// Most events of a thread that runs freely need nothing of the pipeline but their count:
// a line without breakpoints, the call of a function whose code is already registered, the
// return of a frame that is not the bottom one and was not left by an exception. Handling
// them runs no Python code, so nothing can observe the current frame or the mutex
// meanwhile, and they are handled here with the same result as the whole pipeline would
// give. Whatever would write a log line, call a callback, register code or find the thread
// unmarked or unarmed answers false before anything has changed: the pipeline then runs.
//
// This runs first, for every event, so it asks for nothing that only the pipeline needs:
// no thread ident (with the mutex free and no thread policy set, the pipeline's tests of
// the ident pass whatever it is) and no errno saved (nothing here can change it). Its
// steps are small functions, each answering whether the event stays quiet.

// The events of a fork child, of any thread while another is stopped in a callback (it
// holds the mutex: this one must wait for it the long way, or it is itself the holder),
// and all events while a thread policy is to be asked or a log is written, are the
// pipeline's. One flag stands for all of these (gSelf.quiet_gate). A policy of None, which
// a debug server sets to be rid of its own, debugs every thread: asking it only writes a
// log line, so without a log it keeps no event from being quiet.
static bool no_thread_policy() { return gSelf.debug_thread_cb == nullptr || gSelf.debug_thread_cb == Py_None; }

static bool quiet_gate_conditions() {
    return !event_of_other_process() && gSelf.mutex_thread_id == -1 && no_thread_policy() && gDPrintfFile == nullptr &&
           gSelf.tracing != 0;
}

MV_HOT void refresh_quiet_gate() { gSelf.quiet_gate = quiet_gate_conditions() ? 1 : 0; }

[[gnu::always_inline]] static inline bool quiet_events_possible() {
#ifdef Py_DEBUG
    // The debug interpreter's runs check that no change of these went unseen.
    if (gSelf.quiet_gate != 0 && !quiet_gate_conditions())
        Py_FatalError("quiet gate open while its conditions do not hold");
#endif
    return gSelf.quiet_gate != 0;
}

// The idle callback's pace: the event that would call it is the pipeline's.
[[gnu::always_inline]] static inline bool quiet_idle_pace() {
    return !gSelf.idle_on ||
           (!gSelf.idling && gSelf.idle_instruction_count + 1 <= gSelf.idle_instruction_threshold);
}

[[gnu::always_inline]] static inline bool quiet_line(tThreadData *data, PyFrameObject *frame) {
    // A thread in a sub-language asks its hook about every line.
    if (data->sub_language_hook != nullptr)
        return false;
    // Stepping: quiet only in a frame known to be below the stop frame.
    if (data->stop_frame != nullptr && !known_below_stop_frame(data, frame))
        return false;
    // The line number is worked out from the instruction offset: only when some
    // breakpoint exists at all.
    if (gSelf.bp_ops_data.userbps.numEntries == 0)
        return true;
    int32_t lineno = frame_lineno(frame);
    if (!line_may_have_breakpoints(&gSelf.bp_ops_data, lineno))
        return true;
    PyCodeObject *code = frame_code(frame);
    return quiet_code_known(code) || quiet_line_known(code, lineno) ||
           !line_has_breakpoints(&gSelf.bp_ops_data, lineno);
}

[[gnu::always_inline]] static inline bool quiet_call(tThreadData *data, PyThreadState *tstate, PyFrameObject *frame) {
    if (data->bot_frame == Py_None)
        return false;
    // Function code never runs with its globals as locals: no module body to detect.
    PyCodeObject *code = frame_code(frame);
    if (!(code->co_flags & CO_OPTIMIZED))
        return false;
    // Once a sub-language hook is registered, calls take up pending hooks and enter
    // marker frames.
    if (gSelf.sub_language_hooks != 0 && !__tracer_sub_language_call_is_quiet(data, code))
        return false;
    // Last: the lookup counts toward the path table's collection.
    if (!LookupCOPathnameQuiet(&gSelf.co_pathname_table, (PyObject *)code))
        return false;
    if (tstate->c_traceobj == gSelf.trace_function && frame_trace(frame) == nullptr)
        set_frame_trace(frame, gSelf.trace_function);
    return true;
}

[[gnu::always_inline]] static inline bool quiet_return(tThreadData *data, PyFrameObject *frame, PyObject *arg) {
    if (data->quiet_frame == (PyObject *)frame)
        forget_quiet_frame(data);
    // A thread in a sub-language watches for its marker frame's return. A frame left by an
    // exception holds a record, and so does every frame whose return is not quiet for the
    // records.
    return data->sub_language_marker == nullptr &&
           (data->stop_frame == nullptr || known_below_stop_frame(data, frame)) &&
           (PyObject *)frame != data->bot_frame && (PyObject *)frame != data->return_frame && arg != nullptr &&
           records_quiet_return(data, (PyObject *)frame);
}

// The calling thread's record when it is the one found last (nearly always: threads switch
// far less often than events come) and the thread is marked and armed; else null, and
// the pipeline finds it.
[[gnu::always_inline]] static inline tThreadData *quiet_thread_record(PyThreadState *tstate) {
    if (gLastFound.tstate != tstate || gLastFound.table != &gSelf.thread_data)
        return nullptr;
    tThreadData *data = gLastFound.data;
    return data->tracing != 0 && data->global_tracer_set != 0 ? data : nullptr;
}

static int dispatch_event(PyFrameObject *pyframe, int what, PyObject *arg);

// A quiet event is counted as the pipeline counts it.
[[gnu::always_inline]] static inline int quiet_event_done() {
    gSelf.stat_instructions += 1;
    gSelf.idle_instruction_count += gSelf.idle_on;
    return 0;
}

// A quiet return: the pass at it would have pruned no record (checked where the build checks
// the records).
[[gnu::always_inline]] static inline int quiet_return_done(tThreadData *data, PyFrameObject *frame) {
#if MV_CHECK_RECORDS
    records_check_quiet_return(data, (PyObject *)frame);
#else
    (void)data;
    (void)frame;
#endif
    return quiet_event_done();
}

// One function per kind of event, each a tail of c_dispatch with a frame of its own, so
// that a line event without breakpoints costs no more than its own tests.
MV_HOT static int __attribute__((noinline)) quiet_line_event(tThreadData *data, PyFrameObject *frame, PyObject *arg) {
    if (!quiet_line(data, frame))
        return dispatch_event(frame, PyTrace_LINE, arg);
    return quiet_event_done();
}

// A line of a thread that runs freely (no stepping, no sub-language) on which the break
// test has to run: the pipeline's steps for it, given what c_dispatch found. The quiet gate
// (tracing on, this process, the mutex not taken, no thread policy, no log), the thread's
// marked and armed record and the idle pace make every test of the pipeline before the
// break test pass, and its idle step a count; nothing has changed since they were read.
// While the test runs (a condition runs Python code), the thread stands as the pipeline
// leaves it: its current frame set, the mutex held, the other threads waiting.
MV_HOT static int __attribute__((noinline)) free_line_break_test(tThreadData *data, PyThreadState *tstate,
                                                          PyFrameObject *pyframe, PyObject *arg) {
    // Where the mutex would be waited for, or setting the current frame would release a
    // frame left there (which can run Python code), the pipeline takes it the long way.
    if (!thread_mutex_free(gSelf.mutex) || data->curr_frame != Py_None)
        return dispatch_event(pyframe, PyTrace_LINE, arg);
    // A thread that may hold a lock of the threading module: the pipeline finds out.
    if (calling_thread_may_hold_threading_lock())
        return dispatch_event(pyframe, PyTrace_LINE, arg);
    ErrnoKeeper keep_errno;
    PyObject *frame = (PyObject *)pyframe;
    long ident = get_thread_ident();
    set_owned(data->curr_frame, frame);
    stop_other_threads(ident);
    tTracerStep step;
    data->thread_id = tstate_thread_ident(tstate);
    gSelf.stat_instructions += 1;
    gSelf.idle_instruction_count += gSelf.idle_on;
    bool failed = false;
    if (is_exact_frame(frame) && __tracer_break_here(kEventLine, data, frame) != 0 &&
        do_callback(gSelf.line_cb, frame, nullptr) != 0) {
        do_dprintf(kLogCore, "TRACER LINE STOPPED TRACER\n");
        failed = true;
    }
    disarm_if_over(tstate, failed);
    return leave_event(tstate, ident, failed);
}

// The rest of quiet_line for a thread that runs freely, once the line number may have
// breakpoints and the code's file is not known to have none.
MV_HOT static int __attribute__((noinline)) quiet_free_line_event(tThreadData *data, PyThreadState *tstate,
                                                          PyCodeObject *code, int32_t lineno, PyFrameObject *frame,
                                                          PyObject *arg) {
    if (quiet_line_known(code, lineno) || !line_has_breakpoints(&gSelf.bp_ops_data, lineno))
        return quiet_event_done();
    return free_line_break_test(data, tstate, frame, arg);
}

MV_HOT static int __attribute__((noinline)) quiet_call_event(tThreadData *data, PyThreadState *tstate, PyFrameObject *frame,
                                                     PyObject *arg) {
    if (!quiet_call(data, tstate, frame))
        return dispatch_event(frame, PyTrace_CALL, arg);
    return quiet_event_done();
}

MV_HOT static int __attribute__((noinline)) quiet_return_event(tThreadData *data, PyFrameObject *frame, PyObject *arg) {
    if (!quiet_return(data, frame, arg))
        return dispatch_event(frame, PyTrace_RETURN, arg);
    return quiet_return_done(data, frame);
}

// An event that the pipeline (or trace_dispatch) passes over, uncounted: its frame's code
// runs on unseen. Answers `result`, what the event's function answers.
template <typename T> static inline T passed_over(T result) {
    note_unfollowed_run();
    // The frames of the thread's list of record holders may end unseen.
    records_calling_thread_unfollowed();
    return result;
}

// The pipeline, for the events that the quiet path leaves to it.
//
// Once debugging has stopped, the main thread runs the signal handlers that are due as its
// event comes to the pipeline, before the event's line runs, and as it comes back from a
// wait for a stopped thread: from 3.10 the interpreter looks for them at some instructions
// only, and a signal that came while the thread was kept from the program's code (waiting
// for the tracer mutex, or for the interpreter lock while another thread was stopped) had
// its handler run only after more of the program. A debug server that ends the program at
// another thread's stop by a signal to the main thread, and then stops debugging, counts on
// the main thread running no line after it. A handler's exception is raised at the event;
// a handler that changes the thread's trace function has the event passed over. While
// debugging goes on the handlers are the interpreter's to run, traced as the rest of the
// program (see run_signal_handlers_at_event).
static int __attribute__((noinline)) dispatch_event(PyFrameObject *pyframe, int what, PyObject *arg) {
    ErrnoKeeper keep_errno;
    if (event_of_other_process())
        return passed_over(0);
    PyThreadState *tstate = PyThreadState_Get();
    if (what == PyTrace_RETURN)
        note_return_event(tstate, (PyObject *)pyframe);
    long ident = get_thread_ident();
    if (ident == gSelf.mutex_thread_id) {
        do_dprintf(kLogCore, "recursive c_dispatch\n");
        return passed_over(0);
    }
    if (gSelf.debug_all_threads == 0 && gSelf.mutex_thread_id != -1) {
        do_dprintf(kLogCore, "ignoring thread in c_dispatch\n");
        return passed_over(0);
    }
    int signals = run_signal_handlers_at_event();
    if (signals <= 0)
        return passed_over(signals);  // -1: the handler's exception, raised at the event
    // The event's work is a step of the tracer, all but the wait for the mutex.
    tTracerStep step;
    if (passes_over_for_threading_lock(what == PyTrace_LINE))
        return passed_over(0);
    if (gSelf.debug_thread_cb != nullptr && __should_debug_thread(ident) == 0) {
        do_dprintf(kLogCore, "ignore thread by policy\n");
        return passed_over(0);
    }
    PyObject *frame = (PyObject *)pyframe;
    int turn = wait_for_event_turn(step, tstate, frame, ident);
    if (turn < 0)
        return passed_over(-1);  // the signal handler's exception, raised at the event
    if (turn == 0) {
        do_dprintf(kLogCore, "not waiting for the stopped thread while holding the import lock, or after a signal handler that set a trace function\n");
        return passed_over(0);
    }

    bool failed = false;
    if (!__ensure_tracer_status(tstate, ident)) {
        do_dprintf(kLogCore, "TRACER STOPPED WHILE WAITING FOR MUTEX\n");
    } else {
        gSelf.stat_instructions += 1;
        if (do_idle() != 0) {
            do_dprintf(kLogCore, "IDLE STOPPED TRACER\n");
            failed = true;
        } else {
            switch (what) {
            case PyTrace_CALL:
                if (dispatch_call(frame) != 0) {
                    do_dprintf(kLogCore, "TRACER CALL STOPPED TRACER\n");
                    failed = true;
                } else if (tstate->c_traceobj == gSelf.trace_function && frame_trace(pyframe) == nullptr) {
                    set_frame_trace(pyframe, gSelf.trace_function);
                }
                break;
            case PyTrace_EXCEPTION:
                if (dispatch_exception(frame, arg) != 0) {
                    do_dprintf(kLogCore, "TRACER EXC STOPPED TRACER\n");
                    failed = true;
                }
                break;
            case PyTrace_LINE:
                if (dispatch_line(frame) != 0) {
                    do_dprintf(kLogCore, "TRACER LINE STOPPED TRACER\n");
                    failed = true;
                }
                break;
            case PyTrace_RETURN:
                if (dispatch_return(frame, arg) != 0) {
                    do_dprintf(kLogCore, "TRACER RETURN STOPPED TRACER\n");
                    failed = true;
                }
                break;
            default:
                break;
            }
        }
        disarm_if_over(tstate, failed);
    }
    return leave_event(tstate, ident, failed);
}

MV_HOT int c_dispatch(PyObject *obj, PyFrameObject *pyframe, int what, PyObject *arg) {
    if (quiet_events_possible()) {
        PyThreadState *tstate = PyThreadState_Get();
        tThreadData *data = quiet_thread_record(tstate);
        if (data != nullptr && quiet_idle_pace()) {
            // The commonest cases first, decided here: a line of a thread that runs freely
            // while no breakpoint exists, a return that ends nothing the thread watches.
            switch (what) {
            case PyTrace_LINE:
                if (data->sub_language_hook == nullptr && data->stop_frame == nullptr) {
                    if (gSelf.bp_ops_data.userbps.numEntries == 0)
                        return quiet_event_done();
                    int32_t lineno = frame_lineno(pyframe);
                    if (!line_may_have_breakpoints(&gSelf.bp_ops_data, lineno))
                        return quiet_event_done();
                    PyCodeObject *code = frame_code(pyframe);
                    if (quiet_code_known(code))
                        return quiet_event_done();
                    return quiet_free_line_event(data, tstate, code, lineno, pyframe, arg);
                }
                return quiet_line_event(data, pyframe, arg);
            case PyTrace_CALL:
                return quiet_call_event(data, tstate, pyframe, arg);
            case PyTrace_RETURN:
                if (data->quiet_frame == (PyObject *)pyframe)
                    forget_quiet_frame(data);
                if (data->sub_language_marker == nullptr && data->stop_frame == nullptr &&
                    (PyObject *)pyframe != data->bot_frame && (PyObject *)pyframe != data->return_frame &&
                    arg != nullptr && records_quiet_return(data, (PyObject *)pyframe))
                    return quiet_return_done(data, pyframe);
                return quiet_return_event(data, pyframe, arg);
            default:
                break;
            }
        }
    }
    return dispatch_event(pyframe, what, arg);
}

// The first character of the event name picks the event.
static int event_from_name(PyObject *name) {
    const char *s = mv_is_any_text(name) ? _pystring_to_c_string(name) : nullptr;
    if (s == nullptr) {
        PyErr_Clear();
        return -2;
    }
    switch (s[0]) {
    case 'l':
        return PyTrace_LINE;
    case 'c':
        return PyTrace_CALL;
    case 'r':
        return PyTrace_RETURN;
    case 'e':
        return PyTrace_EXCEPTION;
    default:
        return -2;
    }
}

static PyObject *new_ref_trace_function() {
    PyObject *fn = gSelf.trace_function != nullptr ? gSelf.trace_function : Py_None;
    Py_INCREF(fn);
    return fn;
}

PyObject *_tracer_trace_dispatch(PyObject *self, PyObject *args) {
    PyObject *frame, *event, *arg;
    if (!trace_call_args(args, "trace_dispatch", &frame, &event, &arg))
        return nullptr;
    // Before init nothing traces: the frame is not traced further.
    if (!tracer_initialised())
        Py_RETURN_NONE;

    ErrnoKeeper keep_errno;
    // A fork child's events are passed over here too: the mutex may be held by a thread
    // of the parent that the child does not have.
    if (event_of_other_process())
        return passed_over(new_ref_trace_function());
    PyThreadState *tstate = PyThreadState_Get();
    // The thread's events come here, not to c_dispatch: its trace function has been another
    // (a new thread's, or one the program set), and the code it ran meanwhile went unseen.
    records_calling_thread_unfollowed();
    int what = event_from_name(event);
    if (what == PyTrace_RETURN)
        note_return_event(tstate, frame);
    long ident = get_thread_ident();
    if (ident == gSelf.mutex_thread_id)
        return passed_over(new_ref_trace_function());
    if (gSelf.debug_all_threads == 0 && gSelf.mutex_thread_id != -1)
        return passed_over(new_ref_trace_function());
    int signals = run_signal_handlers_at_event();
    if (signals < 0)
        return passed_over<PyObject *>(nullptr);  // the handler's exception, raised at the event
    if (signals == 0) {
        // The frame's local trace function stays as the handler left it.
        Py_INCREF(Py_None);
        return passed_over(Py_None);
    }
    // The event's work is a step of the tracer, all but the wait for the mutex.
    tTracerStep step;
    if (passes_over_for_threading_lock(what == PyTrace_LINE))
        return passed_over(new_ref_trace_function());
    if (__should_debug_thread(ident) == 0) {
        do_dprintf(kLogCore, "ignore thread by policy\n");
        return passed_over(new_ref_trace_function());
    }
    int turn = wait_for_event_turn(step, tstate, frame, ident);
    if (turn < 0)
        return passed_over<PyObject *>(nullptr);  // the signal handler's exception, raised at the event
    if (turn == 0) {
        do_dprintf(kLogCore, "not waiting for the stopped thread while holding the import lock, or after a signal handler that set a trace function\n");
        return passed_over(new_ref_trace_function());
    }

    bool keep = true;
    if (!__ensure_tracer_status(tstate, ident)) {
        keep = false;
    } else {
        gSelf.stat_instructions += 1;
        if (do_idle() != 0) {
            do_dprintf(kLogCore, "IDLE BORKED\n");
            keep = false;
        } else {
            switch (what) {
            case PyTrace_LINE:
                if (dispatch_line(frame) != 0) {
                    do_dprintf(kLogCore, "LINE BORKED\n");
                    keep = false;
                }
                break;
            case PyTrace_CALL:
                if (dispatch_call(frame) != 0) {
                    do_dprintf(kLogCore, "CALL BORKED\n");
                    keep = false;
                }
                break;
            case PyTrace_RETURN:
                // Python-level trace functions get None for a frame left by an exception.
                if (dispatch_return(frame, arg) != 0) {
                    do_dprintf(kLogCore, "RETURN BORKED\n");
                    keep = false;
                }
                break;
            case PyTrace_EXCEPTION:
                if (dispatch_exception(frame, arg) != 0) {
                    do_dprintf(kLogCore, "EXCEPTION BORKED\n");
                    keep = false;
                }
                break;
            default:
                break;
            }
        }
        if (keep && gSelf.tracing == 0)
            keep = false;
        if (keep && PyThreadState_Get()->c_traceobj == gSelf.trace_function)
            set_thread_trace(c_dispatch, gSelf.trace_function);
    }
    __tracer_clear_curr_frame(tstate);
    start_other_threads(ident);
    if (settle_pending_error(!keep) != 0)
        return nullptr;
    if (!keep)
        Py_RETURN_NONE;
    return new_ref_trace_function();
}

// ---------------------------------------------------------------------------------------
// Stepping and the stop decision.

static tThreadData *current_record() { return get_current_thread_data(&gSelf.thread_data); }

int do_callback(PyObject *cb, PyObject *frame, PyObject *arg) {
    PyRef pair(__tracer_get_changed_bps_lists());
    if (!pair)
        return -1;
    // The callback can run anything, init included: keep it alive for its own call.
    PyRef keep_cb = PyRef::borrow(cb);
    RecursionRoom room(kCallbackRecursionRoom);
    PyRef result(arg == nullptr ? do_two_arg_call(cb, frame, pair.get()) : do_three_arg_call(cb, frame, arg, pair.get()));
    return result ? 0 : -1;
}

// The stop decision; `break_tested` tells whether the break test ran for the event (it has
// run before every yes of the stepping rules, and may have run in a sub-language frame
// whose hook declined to stop): it must not run twice for one event, which would count a
// hit twice and consume an ignore count twice.
static int stop_here(PyObject *frame, int event, bool *break_tested) {
    *break_tested = false;
    if (gSelf.import_cb_active) {
        do_dprintf(kLogCore, "Not stopping here because import callback is active\n");
        return 0;
    }
    if (gSelf.tracing == 0) {
        do_dprintf(kLogCore, "Not stopping here because no longer tracing\n");
        return 0;
    }
    tThreadData *data = current_record();
    if (data == nullptr) {
        do_dprintf(kLogCore, "ERROR: UNEXPECTED thread_data == NULL (while still tracing)!\n");
        return 0;
    }
    if (data->sub_language_hook != nullptr) {
        if (__tracer_sub_language_stop_here(data, frame, event, break_tested))
            return 1;
        // The hook's code may have changed the record or dropped it.
        data = current_record();
        if (data == nullptr)
            return 0;
        if (__tracer_sub_language_in_impl(data, frame) != 0)
            return 0;  // the frame belongs to the sub-language's implementation
        data = current_record();
        if (data == nullptr)
            return 0;
    }
    if (data->stop_frame == nullptr) {
        do_dprintf(kLogCore, "Not stopping here because stop_frame == NULL\n");
        return 0;
    }
    if (data->stop_frame == Py_None) {
        if (!*break_tested)
            __tracer_break_here(event, data, frame);
        do_dprintf(kLogCore, "Stopping here because stop_frame == None\n");
        return 1;
    }
    if (data->stop_frame == frame) {
        if (!*break_tested)
            __tracer_break_here(event, data, frame);
        do_dprintf(kLogCore, "Stopping here because stop_frame == current frame\n");
        return 1;
    }
    for (PyObject *f = frame; f != nullptr; f = frame_back(f)) {
        if (f == data->stop_frame)
            break;
        if (f == data->bot_frame) {
            // The break test can run a condition: keep the frame it is given alive.
            PyRef keep = PyRef::borrow(f);
            if (!*break_tested)
                __tracer_break_here(event, data, f);
            do_dprintf(kLogCore, "Stopping because bot_frame is found before the stop frame\n");
            return 1;
        }
    }
    // Only a line event's frame goes on running; a returning frame is about to end.
    if (event == kEventLine) {
        data->quiet_frame = frame;
        data->quiet_stop_frame = data->stop_frame;
        data->quiet_bot_frame = data->bot_frame;
    }
    return 0;
}

int __tracer_stop_here(PyObject *frame, int event) {
    bool break_tested;
    return stop_here(frame, event, &break_tested);
}

int dispatch_line(PyObject *frame) {
    if (gSelf.tracing == 0)
        return -1;
    if (!is_exact_frame(frame))
        return 0;
    if (dprintf_enabled(kLogCore))
        do_dprintf(kLogCore, "in dispatch_line: file=%s, lineno=%d\n",
                   dprint_check_str(__tracer_get_full_path(&gSelf.co_pathname_table, (PyFrameObject *)frame)),
                   frame_lineno((PyFrameObject *)frame));
    bool break_tested;
    bool stop = stop_here(frame, kEventLine, &break_tested) != 0;
    if (!stop && !break_tested) {
        tThreadData *data = current_record();
        stop = data != nullptr && __tracer_break_here(kEventLine, data, frame) != 0;
    }
    if (stop && do_callback(gSelf.line_cb, frame, nullptr) != 0)
        return -1;
    return 0;
}

int dispatch_call(PyObject *frame) {
    if (gSelf.tracing == 0)
        return -1;
    if (!is_exact_frame(frame))
        return 0;
    PyFrameObject *pyframe = (PyFrameObject *)frame;
    PyObject *globals = frame_globals_borrowed(pyframe);
    if (dprintf_enabled(kLogCore)) {
        PyObject *locals = frame_locals_if_module(pyframe);
        do_dprintf(kLogCore, "in call: locals = %p, globals = %p, thread = %ld\n", (void *)locals, (void *)globals,
                   get_thread_ident());
    }
    PyCodeObject *code = frame_code(pyframe);
    if (frame_runs_module_body(pyframe)) {
        __tracer_top_level_call(frame);
    } else if (LookupCOPathname(&gSelf.co_pathname_table, (PyObject *)code) == nullptr) {
        __resolve_module_full_path(&gSelf.co_pathname_table, nullptr, code->co_filename, (PyObject *)code);
    }
    tThreadData *data = current_record();
    if (data != nullptr && data->bot_frame == Py_None)
        set_owned(data->bot_frame, frame);
    if (gSelf.sub_language_hooks != 0) {
        __tracer_sub_language_dispatch_call(data, frame);
        // In a sub-language, the hook may stop a key frame at its call.
        data = current_record();
        if (data != nullptr && data->sub_language_hook != nullptr &&
            __tracer_sub_language_stop_here(data, frame, kEventCall) &&
            do_callback(gSelf.line_cb, frame, nullptr) != 0)
            return -1;
    }
    return 0;
}

int dispatch_return(PyObject *frame, PyObject *arg) {
    if (gSelf.tracing == 0)
        return -1;
    tThreadData *data = current_record();
    bool failed = false;
    bool left_by_exception = return_left_by_exception(frame, arg);
    if (left_by_exception) {
        if (dispatch_exception_return(frame, find_frame_exc_info(frame)) != 0)
            failed = true;
        else if (frame_trace((PyFrameObject *)frame) == nullptr && gSelf.tracing == 0)
            return 0;
    }
    if (!failed) {
        data = current_record();
        // The return of a sub-language frame (key or hidden) is the stop decision's alone:
        // the hook decides how stepping out of its frames ends.
        bool plain = __tracer_sub_language_get_frame_category(data, frame) == kSubLanguageUnknown;
        data = current_record();
        bool stop = (plain && data != nullptr && data->return_frame == frame) ||
                    __tracer_stop_here(frame, kEventReturn) != 0;
        if (stop) {
            if (do_callback(gSelf.return_cb, frame, left_by_exception ? Py_None : arg) != 0)
                failed = true;
        } else {
            data = current_record();
            if (data != nullptr && data->bot_frame == frame) {
                set_owned(data->bot_frame, Py_None);
                if (gSelf.autoquit)
                    call_ignoring_failure(gSelf.quit_cb, "quit_cb");
                __clear_should_debug_thread_cache(get_thread_ident());
                if (frame_trace((PyFrameObject *)frame) == nullptr && gSelf.tracing == 0)
                    return 0;
            }
        }
    }
    forget_frame_exc_info(frame);
    __tracer_sub_language_dispatch_return(current_record(), frame);
    return failed ? -1 : 0;
}

// The stepping functions act on the calling thread: the stopped thread, called from its
// stop callback. Null with an error set: MemoryError, or RuntimeError before init.
static tThreadData *stepping_record(const char *name) {
    if (!tracer_initialised()) {
        refuse_before_init(name);
        return nullptr;
    }
    return insert_thread_data(&gSelf.thread_data, PyThreadState_Get());
}

PyObject *_tracer_step_into(PyObject *self, PyObject *args) {
    tThreadData *data = stepping_record("step_into");
    if (data == nullptr)
        return nullptr;
    set_owned(data->stop_frame, Py_None);
    set_owned(data->return_frame, Py_None);
    Py_RETURN_NONE;
}

PyObject *_tracer_step_over(PyObject *self, PyObject *args) {
    tThreadData *data = stepping_record("step_over");
    if (data == nullptr)
        return nullptr;
    set_owned(data->stop_frame, data->curr_frame);
    set_owned(data->return_frame, Py_None);
    Py_RETURN_NONE;
}

PyObject *_tracer_step_out(PyObject *self, PyObject *args) {
    tThreadData *data = stepping_record("step_out");
    if (data == nullptr)
        return nullptr;
    PyRef keep_curr = PyRef::borrow(data->curr_frame);
    PyRef stop_frame;
    if (data->sub_language_hook != nullptr) {
        // The hook knows where its language's caller is; its error is the caller's, and
        // then nothing changes.
        PyRef hook = PyRef::borrow(data->sub_language_hook);
        PyRef method(PyObject_GetAttrString(hook.get(), "_GetStepOutFrame"));
        if (method)
            stop_frame.reset(do_one_arg_call(method.get(), keep_curr.get()));
        if (!stop_frame)
            return nullptr;
        data = stepping_record("step_out");  // the hook's code may have dropped the record
        if (data == nullptr)
            return nullptr;
    } else {
        PyObject *back = frame_back(keep_curr.get());
        stop_frame = PyRef::borrow(back != nullptr ? back : Py_None);
    }
    set_owned(data->stop_frame, stop_frame.get());
    set_owned(data->return_frame, keep_curr.get());
    Py_RETURN_NONE;
}

PyObject *_tracer_continue_run(PyObject *self, PyObject *args) {
    tThreadData *data = stepping_record("continue_run");
    if (data == nullptr)
        return nullptr;
    clear_owned(data->stop_frame);
    set_owned(data->return_frame, Py_None);
    Py_RETURN_NONE;
}

PyObject *_tracer_stop(PyObject *self, PyObject *args) {
    tThreadData *data = stepping_record("stop");
    if (data == nullptr)
        return nullptr;
    set_owned(data->stop_frame, Py_None);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------
// The import hook and module registration: modules are noticed when they are imported
// through the hook, registered by the debug server, found loaded when tracing starts, or
// seen running their body; each is handed to the breakpoint store, so that breakpoints set
// before a module was loaded reach it, and to the debug server's import callback.

// 1 when the hook is in the builtins (or there is no frame to write it to), 0 when it
// could not be installed, -1 when the default import given to init is the hook itself; an
// error is set in the last two cases.
int __tracer_install_import_hook(PyObject *default_import) {
    do_dprintf(kLogCore, "********************* INSTALLING TRACE HOOK ***********************\n");
    if (gSelf.trace_module == nullptr)
        return 1;
    PyRef hook(PyObject_GetAttrString(gSelf.trace_module, "__import__"));
    if (!hook)
        return 0;
    PyRef module_name(mv_text_from_c(MV_BUILTINS_MODULE_NAME));
    if (!module_name || PyObject_SetAttrString(hook.get(), "__module__", module_name.get()) != 0)
        return 0;
    int equal = mv_objects_equal(hook.get(), default_import);
    if (equal < 0)
        return 0;
    if (equal) {
        PyErr_SetString(PyExc_AssertionError, "The default import hook cannot be equal to our import hook");
        return -1;
    }
    gSelf.import_hook = hook.release();
    PyFrameObject *frame = current_frame();
    if (frame == nullptr) {
        do_dprintf(kLogCore, "Did not install __import__ hook: no PyFrame found\n");
    } else {
        PyRef builtins = PyRef::borrow(frame_builtins_borrowed(frame));
        if (PyDict_SetItemString(builtins.get(), "__import__", gSelf.import_hook) != 0)
            return 0;
    }
    do_dprintf(kLogCore, "********************* DONE INSTALLING TRACE HOOK ***********************\n");
    return 1;
}

// Calls the import callback with a module, unless one is running already (on any thread).
// Its failure is left set for the caller.
static void __call_import_cb(PyObject *module) {
    if (gSelf.import_cb_active || gSelf.import_cb == nullptr || gSelf.import_cb == Py_None)
        return;
    PyRef args(PyTuple_Pack(1, module));
    if (!args)
        return;
    // set_import_cb may replace the callback while it runs.
    PyRef cb = PyRef::borrow(gSelf.import_cb);
    gSelf.import_cb_active = 1;
    note_unfollowed_run();
    PyRef result(PyObject_CallObject(cb.get(), args.get()));
    // The import may have brought new code of the sub-language active on this thread. Before
    // init there is no thread table, and no sub-language: the debug server may register the
    // modules it knows before it calls init.
    tThreadData *data = tracer_initialised() ? get_current_thread_data(&gSelf.thread_data) : nullptr;
    if (data != nullptr && data->sub_language_hook != nullptr) {
        PyRef hook = PyRef::borrow(data->sub_language_hook);
        __tracer_load_sub_language_frames(hook.get());
    }
    gSelf.import_cb_active = 0;
}

// The import callback's failure is ignored where the debuggee's own work goes on (an import,
// the start of tracing): it goes to the log, never into the debuggee.
static void drop_import_cb_error() {
    if (PyErr_Occurred()) {
        DLOGEXCEPTION();
        PyErr_Clear();
    }
}

PyObject *_tracer_import_hook(PyObject *self, PyObject *args, PyObject *kwargs) {
    // Before init there is no import function to call: only a direct call gets here, the
    // builtins do not hold the hook yet. After an init that failed part way they do, and
    // every import of the process still goes through the import function given last.
    if (gSelf.default_import == nullptr)
        return refuse_before_init("__import__");
    ErrnoKeeper keep_errno;
    gSelf.stat_imports += 1;
    gSelf.import_level += 1;
    PyThreadState *tstate = PyThreadState_Get();
    bool traced = gSelf.tracing != 0;
    // The hook's own work, before the import and after it, is a step of the tracer; the
    // import runs the program's code and is not.
    PyObject *import_function = nullptr;  // owned
    {
        tTracerStep step;
        if (traced && !tstate_has_trace_function(tstate)) {
            // A thread that imports is taken up here.
            if (install_tracer_into_frames(tstate) == nullptr || !set_global_trace_function(true))
                PyErr_Clear();
        }
        import_function = gSelf.default_import;
        Py_INCREF(import_function);
    }
    PyObject *module = PyObject_Call(import_function, args, kwargs);  // owned, returned
    Py_DECREF(import_function);
    tTracerStep step;
    if (traced && gSelf.tracing != 0) {
        tracing_depth_add(tstate, 1);
        if (module != nullptr) {
            __tracer_xfer_module_bps(&gSelf.bp_ops_data, module);
            __call_import_cb(module);
            drop_import_cb_error();
        } else {
            do_dprintf(kLogCore, "IMPORT HOOK returning NULL\n");
            DLOGEXCEPTION();
            do_dprintf(kLogCore, "\n");
        }
        tracing_depth_add(tstate, -1);
    }
    gSelf.import_level -= 1;
    return module;
}

const char *register_module_direct(PyObject *mod) {
    __call_import_cb(mod);
    // A failed callback is the caller's to report; the registration goes on regardless.
    PendingErrorKeeper keep_callback_error;
    PyRef globals = PyRef::borrow(PyModule_Check(mod) ? PyModule_GetDict(mod) : nullptr);
    const char *path = __resolve_module_full_path(&gSelf.co_pathname_table, globals.get(), nullptr, nullptr);
    __tracer_xfer_module_bps(&gSelf.bp_ops_data, mod);
    return path;
}

PyObject *register_module(PyObject *self, PyObject *args) {
    PyObject *mod;
    if (!PyArg_ParseTuple(args, "O:register_module", &mod))
        return nullptr;
    PyRef keep_mod = PyRef::borrow(mod);
    const char *path = register_module_direct(mod);
    if (PyErr_Occurred())
        return nullptr;  // the import callback failed: the module is registered all the same
    if (path == nullptr)
        Py_RETURN_NONE;
    return mv_text_from_c(path);
}

void initial_module_scan() {
    PyRef modules(PyObject_GetAttrString(gSelf.sys_module, "modules"));
    PyRef values(modules ? mv_mapping_values(modules.get()) : nullptr);
    PyRef items(values ? PySequence_Fast(values.get(), "sys.modules values") : nullptr);
    if (!items) {
        PyErr_Clear();
    } else {
        Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
        do_dprintf(kLogCore, "INITIAL MODULE SCAN: %i PREVIOUSLY LOADED MODULES", (int)count);
        for (Py_ssize_t i = 0; i < count; i++) {
            PyRef mod = PyRef::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
            if (PyModule_Check(mod.get())) {
                register_module_direct(mod.get());
                drop_import_cb_error();
            }
        }
    }

    PyRef argv(PyObject_GetAttrString(gSelf.sys_module, "argv"));
    if (!argv) {
        PyErr_Clear();
        return;
    }
    Py_ssize_t argc = PySequence_Size(argv.get());
    PyRef script(argc > 0 ? PySequence_GetItem(argv.get(), 0) : nullptr);
    if (!script) {
        PyErr_Clear();
        return;
    }
    __resolve_module_full_path(&gSelf.co_pathname_table, nullptr, script.get(), nullptr);
    if (mv_is_text(script.get())) {
        const char *text = _pystring_to_c_string(script.get());
        if (text != nullptr)
            __tracer_resolve_bp_filenames(&gSelf.bp_ops_data, text);
        else
            PyErr_Clear();
    }
}

void __tracer_top_level_call(PyObject *frame) {
    if (!is_exact_frame(frame))
        return;
    PyFrameObject *pyframe = (PyFrameObject *)frame;
    PyCodeObject *code = frame_code(pyframe);
    if (LookupCOPathname(&gSelf.co_pathname_table, (PyObject *)code) == nullptr)
        __resolve_module_full_path(&gSelf.co_pathname_table, frame_globals_borrowed(pyframe), code->co_filename,
                                   (PyObject *)code);
    __tracer_detect_module_reloads((PyObject *)code);
}

void __tracer_detect_module_reloads(PyObject *co) {
    // A copy: the table's text can go at its next call, and the log runs Python code.
    const char *registered = LookupCOPathname(&gSelf.co_pathname_table, co);
    char *path = nullptr;
    if (registered != nullptr) {
        path = strdup(registered);
        if (path == nullptr)
            return;
    }
    do_dprintf(kLogCore, "MODULE RELOAD DETECTION: %s\n", dprint_check_str(path));
    const char *name = _pystring_to_c_string(((PyCodeObject *)co)->co_name);
    if (name == nullptr)
        PyErr_Clear();
    if (name == nullptr || (strcmp(name, "<module>") != 0 && strcmp(name, "?") != 0)) {
        do_dprintf(kLogCore, "NON-BLANK/UNKNOWN CODE NAME: %s\n", dprint_check_str(name));
    } else if (path == nullptr) {
        do_dprintf(kLogCore, "NULL FILE NAME\n");
    } else if (path[0] == '<' && path[strlen(path) - 1] == '>') {
        do_dprintf(kLogCore, "PSEUDO FILE NAME\n");
    } else {
        PyRef text(mv_text_from_c(path));
        if (!text || gSelf.newly_imported_module_files == nullptr ||
            PyList_Append(gSelf.newly_imported_module_files, text.get()) != 0)
            PyErr_Clear();
        else
            do_dprintf(kLogCore, "ADDED TO MODULE LIST\n");
    }
    free(path);
}

PyObject *_tracer_set_import_cb(PyObject *self, PyObject *args) {
    // The callback is taken by position; a call without one is refused, not read past.
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) {
        PyErr_SetString(PyExc_TypeError, "set_import_cb() takes exactly 1 argument (0 given)");
        return nullptr;
    }
    set_owned(gSelf.import_cb, PyTuple_GET_ITEM(args, 0));
    Py_RETURN_NONE;
}

PyObject *_tracer_get_new_imports(PyObject *self, PyObject *args) {
    // The new list first: when it cannot be made, the names collected so far stay.
    PyObject *fresh = PyList_New(0);
    if (fresh == nullptr) {
        PyErr_SetString(PyExc_MemoryError, "Out of memory");
        return nullptr;
    }
    PyObject *list = gSelf.newly_imported_module_files;
    gSelf.newly_imported_module_files = fresh;
    if (list == nullptr)
        return PyList_New(0);
    return list;  // the caller takes over the record's reference
}
