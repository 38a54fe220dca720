// The exception triple last seen by each traced frame. The return event of a frame left by
// an exception carries no exception, so the triple of the frame's latest exception event is
// kept until the frame's return event, in one dictionary for all threads. A record whose
// frame nothing refers to but the store and the record's own traceback is dead; dead
// records are pruned, a bounded number at a time, on the way through the store.
#include "exceptops.h"

#include "dbgcommon.h"
#include "dprintf.h"
#include "kelvarinhash.h"
#include "pyref.h"
#include "tracercore.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

// At most this many dead records go in one pass; the rest wait for the next one.
static const int kMaxPrunedPerPass = 100;
// A longer traceback is not walked: its record is judged by the frame's count alone.
static const int kMaxTracebackWalk = 1000;

// count_traceback_frame_refs; `lasting` tells whether the count stays as it is while the
// traceback's chain does: every frame whose caller it asked about has its caller settled
// (frame_back_settled), or the chain is too long to count at all.
static int count_refs(PyObject *traceback, PyObject *frame, bool *lasting) {
    // The references the traceback holds to the frame: one from each entry of the frame
    // itself, and one from the f_back of the frame it called (a frame has one f_back; a
    // traceback lists the frames of one call chain, so that frame shows up in consecutive
    // entries only).
    int count = 0;
    int entries = 0;
    PyObject *counted_callee = nullptr;
    *lasting = true;
    for (PyTracebackObject *tb = (PyTracebackObject *)traceback; tb != nullptr; tb = tb->tb_next) {
        if (++entries > kMaxTracebackWalk) {
            *lasting = true;
            return 0;
        }
        PyObject *tb_frame = (PyObject *)tb->tb_frame;
        if (tb_frame == frame) {
            ++count;
        } else if (tb_frame != nullptr && tb_frame != counted_callee) {
            if (!frame_back_settled((PyFrameObject *)tb_frame))
                *lasting = false;
            if (frame_back(tb_frame) == frame) {
                ++count;
                counted_callee = tb_frame;
            }
        }
    }
    return count;
}

int count_traceback_frame_refs(PyObject *traceback, PyObject *frame) {
    bool lasting;
    return count_refs(traceback, frame, &lasting);
}

// The counts of the records of one store (tRecordCounts): pruning asks for every record's
// count at nearly every exception and return event, and a record's traceback is as long as
// the stack its exception came up through, so a count that cannot change is kept with its
// record, by the record's frame. It is the count of the record's triple (compared, never
// read) while the traceback's second entry is still the one counted: entries are only ever
// taken out or put in by an assignment to an entry's tb_next, and the entries that hold the
// frame are the first two where the chain is the one its exception came up through. The
// frame's reference count, the other side of the test, is read at every pass. A count goes
// with its record, so that a new triple or frame made where an old one was is counted anew.
struct tRecordCount {
    const void *value;
    const void *second;
    int count;
};

struct tRecordCounts {
    CUt_HashTable by_frame;  // frame address -> tRecordCount (malloc'd)
    bool ready;
};

// The counts of the tracer's store.
static tRecordCounts gStoreCounts = {};

static void forget_count(tRecordCounts *counts, PyObject *frame) {
    if (counts == nullptr || !counts->ready)
        return;
    CUt_HashEntry *entry = CU_FindHashEntry(&counts->by_frame, &frame);
    if (entry == nullptr)
        return;
    free_later(CU_GetHashValue(entry));
    CU_DeleteHashEntry(entry);
}

static void forget_all_counts(tRecordCounts *counts) {
    if (!counts->ready)
        return;
    CUt_HashSearch search;
    for (CUt_HashEntry *entry = CU_FirstHashEntry(&counts->by_frame, &search); entry != nullptr;
         entry = CU_NextHashEntry(&search))
        free_later(CU_GetHashValue(entry));
    CU_DeleteHashTable(&counts->by_frame);
    counts->ready = false;
}

static void forget_places();

void init_exc_data(tExcData *exc_data) {
    // A later init starts afresh without releasing: a thread may still be using them.
    exc_data->exc_info_for_frame = nullptr;
    forget_all_counts(&gStoreCounts);
    forget_places();
    exc_data->catch_info_dict = nullptr;
    exc_data->syms.co_name = nullptr;
    exc_data->syms.mod_name = nullptr;
    exc_data->syms.prints = nullptr;
    exc_data->syms.parent = nullptr;
}

int reset_exc_data(tExcData *exc_data) {
    clear_owned(exc_data->exc_info_for_frame);
    forget_all_counts(&gStoreCounts);
    forget_places();
    clear_owned(exc_data->syms.co_name);
    clear_owned(exc_data->syms.mod_name);
    clear_owned(exc_data->syms.prints);
    clear_owned(exc_data->syms.parent);
    return 0;
}

static int record_count(tRecordCounts *counts, PyTracebackObject *tb, PyObject *frame, PyObject *value) {
    CUt_HashEntry *entry = nullptr;
    if (counts != nullptr && counts->ready) {
        entry = CU_FindHashEntry(&counts->by_frame, &frame);
        tRecordCount *known = entry != nullptr ? (tRecordCount *)CU_GetHashValue(entry) : nullptr;
        if (known != nullptr && known->value == value && known->second == tb->tb_next)
            return known->count;
    }
    bool lasting;
    int count = count_refs((PyObject *)tb, frame, &lasting);
    if (counts == nullptr || !lasting)
        return count;
    if (!counts->ready) {
        CU_InitHashTable(&counts->by_frame, sizeof(PyObject *));
        counts->ready = true;
    }
    if (entry == nullptr) {
        int is_new = 0;
        entry = CU_CreateHashEntry(&counts->by_frame, &frame, &is_new);
        if (entry == nullptr)
            return count;
    }
    tRecordCount *known = (tRecordCount *)CU_GetHashValue(entry);
    if (known == nullptr) {
        known = (tRecordCount *)malloc(sizeof(tRecordCount));
        if (known == nullptr) {
            CU_DeleteHashEntry(entry);
            return count;
        }
        CU_SetHashValue(entry, known);
    }
    known->value = value;
    known->second = tb->tb_next;
    known->count = count;
    return count;
}

static bool record_is_dead(PyObject *frame, PyObject *value, tRecordCounts *counts) {
    Py_ssize_t refs = Py_REFCNT(frame);
    if (refs < 2)
        return true;
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) >= 3) {
        PyObject *tb = PyTuple_GET_ITEM(value, 2);
        if (PyTraceBack_Check(tb))
            return refs - record_count(counts, (PyTracebackObject *)tb, frame, value) < 2;
    }
    return false;
}

// Deletes the record of a frame (which has one), its exception triple released as every
// release of a step is: the traceback can hold the last references to frames whose locals
// have finalizers.
static int delete_record(PyObject *dict, PyObject *frame, tRecordCounts *counts) {
    forget_count(counts, frame);
    PyObject *record = PyDict_GetItem(dict, frame);
    Py_XINCREF(record);
    int result = PyDict_DelItem(dict, frame);
    release_later(record);
    return result;
}

int prune_dead_frame_exc_info(PyObject **exc_info_for_frame, tRecordCounts *counts) {
    if (*exc_info_for_frame == nullptr)
        return 0;
    // Deleting a record can run finalizers: hold the dictionary and the keys to delete.
    PyRef dict = PyRef::borrow(*exc_info_for_frame);
    PyObject *dead[kMaxPrunedPerPass];
    int ndead = 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict.get(), &pos, &key, &value)) {
        if (ndead >= kMaxPrunedPerPass)
            break;
        if (record_is_dead(key, value, counts)) {
            Py_INCREF(key);
            dead[ndead++] = key;
        }
    }
    int result = 0;
    for (int i = 0; i < ndead; ++i) {
        if (result == 0 && delete_record(dict.get(), dead[i], counts) != 0)
            result = -1;
        release_later(dead[i]);
    }
    return result;
}

// Stores the triple under the frame, replacing the frame's record if it has one: 0, or -1
// with an error set. `*replaced` tells whether it had one.
static int store_record(PyObject *dict, PyObject *frame, PyObject *exc_info, tRecordCounts *counts, bool *replaced) {
    // The triple replaced goes at once, in the store's own release.
    PyObject *old = PyDict_GetItem(dict, frame);
    *replaced = old != nullptr;
    if (old != nullptr) {
        forget_count(counts, frame);
        if (release_may_run_code(old))
            note_unfollowed_run();
    }
    return PyDict_SetItem(dict, frame, exc_info) == 0 ? 0 : -1;
}

int set_frame_exc_info(PyObject **exc_info_for_frame, PyObject *frame, PyObject *exc_info, tRecordCounts *counts) {
    do_dprintf(kLogExceptions, "set_frame_exc_info\n");
    if (*exc_info_for_frame == nullptr) {
        *exc_info_for_frame = PyDict_New();
        if (*exc_info_for_frame == nullptr)
            return -1;
    } else if (prune_dead_frame_exc_info(exc_info_for_frame, counts) == -1) {
        PyErr_Clear();
    }
    if (*exc_info_for_frame == nullptr)
        return 0;
    PyRef dict = PyRef::borrow(*exc_info_for_frame);
    bool replaced;
    return store_record(dict.get(), frame, exc_info, counts, &replaced);
}

PyObject *find_frame_exc_info(PyObject **exc_info_for_frame, PyObject *frame) {
    if (*exc_info_for_frame == nullptr)
        return nullptr;
    // Frames hash and compare by identity: no error and no Python code.
    return PyDict_GetItem(*exc_info_for_frame, frame);
}

int forget_frame_exc_info(PyObject **exc_info_for_frame, PyObject *frame, tRecordCounts *counts) {
    if (*exc_info_for_frame == nullptr)
        return 0;
    PendingErrorKeeper keep_error;
    {
        PyRef dict = PyRef::borrow(*exc_info_for_frame);
        if (PyDict_GetItem(dict.get(), frame) != nullptr && delete_record(dict.get(), frame, counts) != 0)
            PyErr_Clear();
        prune_dead_frame_exc_info(exc_info_for_frame, counts);
    }
    if (*exc_info_for_frame != nullptr &&
        (!PyDict_Check(*exc_info_for_frame) || PyDict_Size(*exc_info_for_frame) == 0)) {
        clear_owned(*exc_info_for_frame);
        if (counts != nullptr)
            forget_all_counts(counts);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// The tracer's store, and where its records' frames stand.
//
// The store's pruning reads every record at every pass, and a pass comes at nearly every
// exception and return event: a record in a frame that goes on running (one that caught an
// exception, then calls on) would make every later event cost in proportion to the number
// of such frames. But a frame that runs is held by the interpreter, besides the store and
// its record's traceback: its record is never dead. Only a frame that stopped running
// without its return event coming here can leave a record for a pass to prune. So the
// tracer keeps, for each thread, the list of its frames that hold records as it saw them
// made (tRecordFrames, in the thread's record), and a pass reads only what may have changed:
//
// - A thread's list is trusted while every event of the thread since the list was made or
//   checked has come to the tracer: each frame on it still runs, on the thread's stack, its
//   last entry the innermost, and the others its callers. A frame's record goes at its return
//   event, which, for a frame on the list, is that of the list's last entry. Whenever a thread
//   may have run code unseen (an event passed over, its trace function lost or given back
//   through trace_dispatch, tracing stopped), its list is given up: its records become loose.
// - At a pass, the lists of the other threads are checked by their frames' state where the
//   interpreter keeps it (a thread whose trace function the program changed runs on unseen):
//   a list's last function frame that runs, and the generator frames after it, hold the
//   whole list; what a check cannot hold becomes loose.
// - Loose records are read at every pass as the store's pruning reads records, and a thread
//   takes up the loose records of frames on its stack at its next pass (and when its frames
//   are marked). When one of them is dead the store's own pass runs: it prunes what it finds,
//   in its order and up to its bound.
//
// What is pruned, and when, is what the store's pass at the same event prunes. The builds for
// the debug interpreter and the sanitizer (MV_CHECK_RECORDS) check it at every pass, and at
// every return that the quiet path takes, against a pass over the whole store.

int gRecordHolders = 0;
int gRecordsKept = 0;

namespace {

struct tLooseRecords {
    PyObject **frames;  // borrowed: the store holds them
    int count;
    int capacity;
    // Raised whenever records become loose: a thread looks for them on its stack once a
    // generation (64 bits: never back to a value a thread kept).
    uint64_t generation;
    // The lists could not be kept (memory ran out): every pass is the store's own until the
    // store is emptied.
    bool lost;
};

tLooseRecords gLoose = {nullptr, 0, 0, 1, false};
tThreadData **gHolders = nullptr;  // the threads whose lists are not empty (gRecordHolders)
int gHolderCapacity = 0;

PyObject *store() { return gSelf.exc_data.exc_info_for_frame; }

// Loose records, or none kept track of: every pass reads them, and no return is quiet.
bool any_loose() { return gLoose.count != 0 || gLoose.lost; }

void refresh_kept() { gRecordsKept = any_loose() || gRecordHolders != 0 ? 1 : 0; }

bool grow_array(void **items, int *capacity, int needed, size_t item_size) {
    if (needed <= *capacity)
        return true;
    int grown = *capacity != 0 ? *capacity * 2 : 16;
    while (grown < needed)
        grown *= 2;
    void *more = realloc(*items, (size_t)grown * item_size);
    if (more == nullptr)
        return false;
    *items = more;
    *capacity = grown;
    return true;
}

void set_list_count(tThreadData *data, int count) {
    tRecordFrames &list = data->records;
    bool held = list.count != 0;
    list.count = count;
    list.top = count != 0 ? list.frames[count - 1] : nullptr;
    if (held && count == 0) {
        for (int i = 0; i < gRecordHolders; ++i) {
            if (gHolders[i] == data) {
                gHolders[i] = gHolders[--gRecordHolders];
                break;
            }
        }
        refresh_kept();
    }
}

// Empties every list and the loose records; `lost`: the store's own pass runs from here on.
void clear_places(bool lost) {
    while (gRecordHolders > 0)
        set_list_count(gHolders[gRecordHolders - 1], 0);
    gLoose.count = 0;
    gLoose.lost = lost;
    refresh_kept();
}

// Gives up every list and every loose record: from here on the store's own pass runs.
void lose_track() { clear_places(true); }

void add_loose(PyObject *frame) {
    if (gLoose.lost)
        return;
    if (!grow_array((void **)&gLoose.frames, &gLoose.capacity, gLoose.count + 1, sizeof(PyObject *))) {
        lose_track();
        return;
    }
    gLoose.frames[gLoose.count++] = frame;
    gLoose.generation += 1;
    refresh_kept();
}

void remove_loose_at(int i) {
    gLoose.frames[i] = gLoose.frames[--gLoose.count];
    refresh_kept();
}

// The entries of a thread's list from `from` on become loose.
void loosen_list(tThreadData *data, int from) {
    tRecordFrames &list = data->records;
    int count = list.count;
    set_list_count(data, from);
    for (int i = from; i < count; ++i)
        add_loose(list.frames[i]);
}

void push_on_list(tThreadData *data, PyObject *frame) {
    tRecordFrames &list = data->records;
    if (gLoose.lost)
        return;
    if (!grow_array((void **)&list.frames, &list.capacity, list.count + 1, sizeof(PyObject *)) ||
        (list.count == 0 &&
         !grow_array((void **)&gHolders, &gHolderCapacity, gRecordHolders + 1, sizeof(tThreadData *)))) {
        lose_track();
        return;
    }
    if (list.count == 0)
        gHolders[gRecordHolders++] = data;
    list.frames[list.count] = frame;
    set_list_count(data, list.count + 1);
    refresh_kept();
}

// Takes the frame (which holds a record) off the list or the loose records that have it.
void unlist(tThreadData *data, PyObject *frame) {
    if (gLoose.lost)
        return;
    if (data != nullptr && data->records.top == frame) {
        set_list_count(data, data->records.count - 1);
        return;
    }
    for (int i = 0; i < gLoose.count; ++i) {
        if (gLoose.frames[i] == frame) {
            remove_loose_at(i);
            return;
        }
    }
    // A frame on another thread's list: a generator frame resumed elsewhere.
    for (int h = 0; h < gRecordHolders; ++h) {
        tRecordFrames &list = gHolders[h]->records;
        for (int i = list.count - 1; i >= 0; --i) {
            if (list.frames[i] == frame) {
                memmove(&list.frames[i], &list.frames[i + 1], (size_t)(list.count - i - 1) * sizeof(PyObject *));
                set_list_count(gHolders[h], list.count - 1);
                return;
            }
        }
    }
}

// Every record's frame placed: on one list or loose (the store holds every frame placed).
// The loose records of the calling thread's stack, from `innermost` (its running frame)
// outward, are taken up into its list, in their order on the stack; its list's own frames
// stay on it. `walk(fn)` calls fn with each frame of the stack, innermost first.
template <typename Walk> void take_up(tThreadData *data, Walk walk) {
    tRecordFrames &list = data->records;
    data->records.scanned = gLoose.generation;
    if (gLoose.lost || gLoose.count == 0)
        return;
    int candidates = gLoose.count + list.count;
    PyObject **sorted = (PyObject **)malloc((size_t)candidates * sizeof(PyObject *));
    PyObject **found = (PyObject **)malloc((size_t)candidates * sizeof(PyObject *));
    if (sorted == nullptr || found == nullptr) {
        // The loose records stay loose: read at every pass, as the store's pass reads them.
        free(sorted);
        free(found);
        return;
    }
    memcpy(sorted, gLoose.frames, (size_t)gLoose.count * sizeof(PyObject *));
    if (list.count != 0)
        memcpy(sorted + gLoose.count, list.frames, (size_t)list.count * sizeof(PyObject *));
    std::sort(sorted, sorted + candidates, std::less<PyObject *>());
    int nfound = 0;
    walk([&](PyObject *f) {
        if (nfound < candidates && std::binary_search(sorted, sorted + candidates, f, std::less<PyObject *>()))
            found[nfound++] = f;
    });
    // The list is made again from what the stack holds, outermost first; what it held and
    // the stack does not becomes loose (nothing, while the list was trusted).
    PyObject **old = list.frames;
    int old_count = list.count;
    list.frames = nullptr;
    list.capacity = 0;
    set_list_count(data, 0);
    for (int i = 0; i < old_count; ++i) {
        if (std::find(found, found + nfound, old[i]) == found + nfound)
            add_loose(old[i]);
    }
    free(old);
    for (int i = nfound - 1; i >= 0; --i) {
        for (int j = 0; j < gLoose.count; ++j) {
            if (gLoose.frames[j] == found[i]) {
                remove_loose_at(j);
                break;
            }
        }
        push_on_list(data, found[i]);
    }
    free(sorted);
    free(found);
    data->records.scanned = gLoose.generation;
}

#if MV_FRAME_RUNNING_KNOWN
bool is_generator_frame(PyObject *frame) { return code_is_resumable(frame_code((PyFrameObject *)frame)); }

// How much of another thread's list its frames' state holds: the whole list when its last
// function frame runs, and so do the generator frames after it (none of them `returning`,
// which returns on the calling thread); else the entries up to the last function frame that
// runs. A function frame runs on the thread that called it, so a running one on the list
// runs on that thread's stack, with the frames before it on the list as its callers. A
// generator frame may have been resumed on another thread, where the list does not follow it.
int entries_held(const tRecordFrames &list, PyObject *returning) {
    int i = list.count - 1;
    while (i >= 0 && is_generator_frame(list.frames[i]) && list.frames[i] != returning &&
           frame_is_running((PyFrameObject *)list.frames[i]))
        --i;
    if (i < 0 || (!is_generator_frame(list.frames[i]) && frame_is_running((PyFrameObject *)list.frames[i])))
        return list.count;
    while (i >= 0 && (is_generator_frame(list.frames[i]) || !frame_is_running((PyFrameObject *)list.frames[i])))
        --i;
    return i + 1;
}
#endif

// The other threads' lists as their frames' state holds them; the rest becomes loose.
void check_other_lists(tThreadData *data) {
#if MV_FRAME_RUNNING_KNOWN
    for (int h = 0; h < gRecordHolders;) {
        tThreadData *other = gHolders[h];
        int held = other != data ? entries_held(other->records, nullptr) : other->records.count;
        if (held < other->records.count)
            loosen_list(other, held);  // may take the thread off the holders
        if (h < gRecordHolders && gHolders[h] == other)
            ++h;
    }
#else
    (void)data;
#endif
}

// Whether a record the pass reads may be dead: a loose one, or (where frames do not tell
// whether they run) one on another thread's list.
bool read_records_may_be_dead(PyObject *dict, tThreadData *data) {
    for (int i = 0; i < gLoose.count; ++i) {
        PyObject *value = PyDict_GetItem(dict, gLoose.frames[i]);
        if (value == nullptr || record_is_dead(gLoose.frames[i], value, &gStoreCounts))
            return true;
    }
#if !MV_FRAME_RUNNING_KNOWN
    for (int h = 0; h < gRecordHolders; ++h) {
        if (gHolders[h] == data)
            continue;
        const tRecordFrames &list = gHolders[h]->records;
        for (int i = 0; i < list.count; ++i) {
            PyObject *value = PyDict_GetItem(dict, list.frames[i]);
            if (value == nullptr || record_is_dead(list.frames[i], value, &gStoreCounts))
                return true;
        }
    }
#else
    (void)data;
#endif
    return false;
}

// After the store's own pass: what it pruned goes from the lists and the loose records.
void drop_pruned(PyObject *dict) {
    for (int i = 0; i < gLoose.count;) {
        if (PyDict_GetItem(dict, gLoose.frames[i]) == nullptr)
            remove_loose_at(i);
        else
            ++i;
    }
    for (int h = 0; h < gRecordHolders;) {
        tThreadData *holder = gHolders[h];
        tRecordFrames &list = holder->records;
        int kept = 0;
        for (int i = 0; i < list.count; ++i) {
            if (PyDict_GetItem(dict, list.frames[i]) != nullptr)
                list.frames[kept++] = list.frames[i];
        }
        set_list_count(holder, kept);
        if (h < gRecordHolders && gHolders[h] == holder)
            ++h;
    }
}

#if MV_CHECK_RECORDS
// What a pass over the whole store would prune now (the store's own algorithm, every
// traceback counted anew), and how many records it held.
struct tFullPass {
    PyObject *dead[kMaxPrunedPerPass];
    int ndead;
    Py_ssize_t size;
};

void full_pass_would_prune(PyObject *dict, tFullPass *pass) {
    pass->ndead = 0;
    pass->size = dict != nullptr ? PyDict_Size(dict) : 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (dict != nullptr && PyDict_Next(dict, &pos, &key, &value)) {
        if (pass->ndead >= kMaxPrunedPerPass)
            break;
        if (record_is_dead(key, value, nullptr))
            pass->dead[pass->ndead++] = key;
    }
}

[[noreturn]] void records_fault(const char *what) {
    char message[200];
    snprintf(message, sizeof message, "frame exception records: %s", what);
    Py_FatalError(message);
}

// The lists and the loose records place every record once, and the calling thread's list
// lies on its stack (from `innermost` outward), in its order.
void check_places(tThreadData *data, PyObject *innermost) {
    PyObject *dict = store();
    if (gLoose.lost)
        return;
    Py_ssize_t placed = gLoose.count;
    int holders = 0;
    CUt_HashSearch search;
    for (CUt_HashEntry *entry = CU_FirstHashEntry(&gSelf.thread_data, &search); entry != nullptr;
         entry = CU_NextHashEntry(&search)) {
        tThreadData *thread = (tThreadData *)CU_GetHashValue(entry);
        placed += thread->records.count;
        holders += thread->records.count != 0 ? 1 : 0;
        if (thread->records.top != (thread->records.count != 0 ? thread->records.frames[thread->records.count - 1] : nullptr))
            records_fault("a list's last entry is not its top");
    }
    if (holders != gRecordHolders)
        records_fault("the holders are not the threads whose lists hold frames");
    if (gRecordsKept != (any_loose() || gRecordHolders != 0 ? 1 : 0))
        records_fault("the flag of kept records is out of date");
    if (placed != (dict != nullptr ? PyDict_Size(dict) : 0))
        records_fault("records placed are not the records stored");
    for (int i = 0; i < gLoose.count; ++i) {
        if (dict == nullptr || PyDict_GetItem(dict, gLoose.frames[i]) == nullptr)
            records_fault("a loose record is not in the store");
    }
    for (int h = 0; h < gRecordHolders; ++h) {
        const tRecordFrames &list = gHolders[h]->records;
        for (int i = 0; i < list.count; ++i) {
            if (dict == nullptr || PyDict_GetItem(dict, list.frames[i]) == nullptr)
                records_fault("a listed record is not in the store");
        }
    }
    if (data == nullptr || data->records.count == 0 || innermost == nullptr || !is_exact_frame(innermost))
        return;
    int next = data->records.count - 1;
    for_each_frame_object_outward((PyFrameObject *)innermost, [&](PyObject *f) {
        if (next >= 0 && data->records.frames[next] == f)
            --next;
    });
    if (next >= 0)
        records_fault("the running thread's list is not on its stack");
}

void check_pruned(PyObject *dict, const tFullPass &before) {
    for (int i = 0; i < before.ndead; ++i) {
        if (dict != nullptr && PyDict_GetItem(dict, before.dead[i]) != nullptr)
            records_fault("a pass kept a record that the store's pass prunes");
    }
    if ((dict != nullptr ? PyDict_Size(dict) : 0) != before.size - before.ndead)
        records_fault("a pass pruned a record that the store's pass keeps");
}
#endif

// The pass at an exception or return event of `innermost` on the calling thread (whose record
// is `data`, or null): 0, or -1 when a deletion failed (error set).
int records_pass(tThreadData *data, PyObject *innermost) {
    PyObject **field = &gSelf.exc_data.exc_info_for_frame;
    if (*field == nullptr)
        return 0;
    PyRef dict = PyRef::borrow(*field);
#if MV_CHECK_RECORDS
    tFullPass before;
    full_pass_would_prune(dict.get(), &before);
    check_places(data, innermost);
#endif
    int result = 0;
    if (gLoose.lost) {
        result = prune_dead_frame_exc_info(field, &gStoreCounts);
    } else {
        check_other_lists(data);
        if (data != nullptr && gLoose.count != 0 && data->records.scanned != gLoose.generation &&
            is_exact_frame(innermost))
            take_up(data, [&](auto fn) { for_each_frame_object_outward((PyFrameObject *)innermost, fn); });
        if (read_records_may_be_dead(dict.get(), data)) {
            result = prune_dead_frame_exc_info(field, &gStoreCounts);
            drop_pruned(dict.get());
        }
    }
#if MV_CHECK_RECORDS
    if (result == 0)
        check_pruned(dict.get(), before);
    check_places(data, innermost);
#endif
    return result;
}

tThreadData *calling_thread_record() {
    return tracer_initialised() ? get_current_thread_data(&gSelf.thread_data) : nullptr;
}

}  // namespace

// The store has gone (emptied, reset, or left to an earlier init): so have its records.
static void forget_places() {
    clear_places(false);
    gLoose.generation += 1;
}

int set_frame_exc_info(PyObject *frame, PyObject *exc_info) {
    PyObject **field = &gSelf.exc_data.exc_info_for_frame;
    do_dprintf(kLogExceptions, "set_frame_exc_info\n");
    if (*field == nullptr) {
        *field = PyDict_New();
        if (*field == nullptr)
            return -1;
    } else if (records_pass(calling_thread_record(), frame) == -1) {
        PyErr_Clear();
    }
    PyRef dict = PyRef::borrow(*field);
    bool replaced;
    if (store_record(dict.get(), frame, exc_info, &gStoreCounts, &replaced) != 0)
        return -1;
    // The release of the triple replaced may have run code, the module's functions included.
    if (store() != dict.get())
        return 0;
    tThreadData *data = calling_thread_record();
    if (replaced) {
        if (data != nullptr && data->records.top == frame)
            return 0;
        unlist(data, frame);
    }
    // The event's frame is the thread's running one, and its list trusted: it goes last.
    if (data != nullptr)
        push_on_list(data, frame);
    else
        add_loose(frame);
    return 0;
}

PyObject *find_frame_exc_info(PyObject *frame) { return find_frame_exc_info(&gSelf.exc_data.exc_info_for_frame, frame); }

int forget_frame_exc_info(PyObject *frame) {
    PyObject **field = &gSelf.exc_data.exc_info_for_frame;
    if (*field == nullptr)
        return 0;
    PendingErrorKeeper keep_error;
    {
        PyRef dict = PyRef::borrow(*field);
        tThreadData *data = calling_thread_record();
        if (PyDict_GetItem(dict.get(), frame) != nullptr) {
            unlist(data, frame);
            if (delete_record(dict.get(), frame, &gStoreCounts) != 0)
                PyErr_Clear();
        }
        records_pass(data, frame);
    }
    if (*field != nullptr && (!PyDict_Check(*field) || PyDict_Size(*field) == 0)) {
        clear_owned(*field);
        forget_all_counts(&gStoreCounts);
        forget_places();
    }
    return 0;
}

// The frame's record, if it had one, would be its thread's last (its list is trusted), or
// loose, or (a generator frame resumed here) on another thread's list.
bool records_quiet_return_kept(tThreadData *data, PyObject *frame) {
    if (any_loose() || frame == data->records.top)
        return false;
    if (gRecordHolders == (data->records.count != 0 ? 1 : 0))
        return true;
#if MV_FRAME_RUNNING_KNOWN
    for (int h = 0; h < gRecordHolders; ++h) {
        tThreadData *other = gHolders[h];
        if (other != data && entries_held(other->records, frame) < other->records.count)
            return false;
    }
    return true;
#else
    (void)data;
    (void)frame;
    return false;
#endif
}

void records_thread_unfollowed(tThreadData *data) {
    if (data != nullptr && data->records.count != 0)
        loosen_list(data, 0);
}

void records_calling_thread_record_unfollowed() { records_thread_unfollowed(calling_thread_record()); }

void records_all_unfollowed() {
    while (gRecordHolders > 0)
        loosen_list(gHolders[gRecordHolders - 1], 0);
}

void records_take_up_stack(tThreadData *data, PyObject *const *frames, size_t count) {
    if (data == nullptr)
        return;
    // The list is made anew from the stack: the thread may have run unseen since it was made.
    records_thread_unfollowed(data);
    take_up(data, [&](auto fn) {
        for (size_t i = 0; i < count; ++i)
            fn(frames[i]);
    });
}

#if MV_CHECK_RECORDS
void records_check_quiet_return(tThreadData *data, PyObject *frame) {
    PyObject *dict = store();
    tFullPass pass;
    full_pass_would_prune(dict, &pass);
    if (pass.ndead != 0)
        records_fault("a quiet return leaves a record that the store's pass prunes");
    if (dict != nullptr && PyDict_GetItem(dict, frame) != nullptr)
        records_fault("a quiet return leaves its frame's record");
    check_places(data, frame);
}
#endif

tRecordCounts *new_record_counts() {
    tRecordCounts *counts = (tRecordCounts *)malloc(sizeof(tRecordCounts));
    if (counts != nullptr)
        counts->ready = false;
    return counts;
}

void free_record_counts(tRecordCounts *counts) {
    if (counts == nullptr)
        return;
    forget_all_counts(counts);
    free(counts);
}
