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

#include <cstdlib>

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

void init_exc_data(tExcData *exc_data) {
    // A later init starts afresh without releasing: a thread may still be using them.
    exc_data->exc_info_for_frame = nullptr;
    forget_all_counts(&gStoreCounts);
    exc_data->catch_info_dict = nullptr;
    exc_data->syms.co_name = nullptr;
    exc_data->syms.mod_name = nullptr;
    exc_data->syms.prints = nullptr;
    exc_data->syms.parent = nullptr;
}

int reset_exc_data(tExcData *exc_data) {
    clear_owned(exc_data->exc_info_for_frame);
    forget_all_counts(&gStoreCounts);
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
    // The triple replaced goes at once, in the store's own release.
    PyObject *replaced = PyDict_GetItem(dict.get(), frame);
    if (replaced != nullptr) {
        forget_count(counts, frame);
        if (release_may_run_code(replaced))
            note_unfollowed_run();
    }
    return PyDict_SetItem(dict.get(), frame, exc_info) == 0 ? 0 : -1;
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

int set_frame_exc_info(PyObject *frame, PyObject *exc_info) {
    return set_frame_exc_info(&gSelf.exc_data.exc_info_for_frame, frame, exc_info, &gStoreCounts);
}

PyObject *find_frame_exc_info(PyObject *frame) { return find_frame_exc_info(&gSelf.exc_data.exc_info_for_frame, frame); }

int forget_frame_exc_info(PyObject *frame) {
    return forget_frame_exc_info(&gSelf.exc_data.exc_info_for_frame, frame, &gStoreCounts);
}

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
