// The exception triple last seen by each traced frame. The return event of a frame left by
// an exception carries no exception, so the triple of the frame's latest exception event is
// kept until the frame's return event, in one dictionary for all threads. A record whose
// frame nothing refers to but the store and the record's own traceback is dead; dead
// records are pruned, a bounded number at a time, on the way through the store.
#include "exceptops.h"

#include "dbgcommon.h"
#include "dprintf.h"
#include "pyref.h"
#include "tracercore.h"

// At most this many dead records go in one pass; the rest wait for the next one.
static const int kMaxPrunedPerPass = 100;
// A longer traceback is not walked: its record is judged by the frame's count alone.
static const int kMaxTracebackWalk = 1000;

void init_exc_data(tExcData *exc_data) {
    // A later init starts afresh without releasing: a thread may still be using them.
    exc_data->exc_info_for_frame = nullptr;
    exc_data->catch_info_dict = nullptr;
    exc_data->syms.co_name = nullptr;
    exc_data->syms.mod_name = nullptr;
    exc_data->syms.prints = nullptr;
    exc_data->syms.parent = nullptr;
}

int reset_exc_data(tExcData *exc_data) {
    clear_owned(exc_data->exc_info_for_frame);
    clear_owned(exc_data->syms.co_name);
    clear_owned(exc_data->syms.mod_name);
    clear_owned(exc_data->syms.prints);
    clear_owned(exc_data->syms.parent);
    return 0;
}

int count_traceback_frame_refs(PyObject *traceback, PyObject *frame) {
    // The references the traceback holds to the frame: one from each entry of the frame
    // itself, and one from the f_back of the frame it called (a frame has one f_back; a
    // traceback lists the frames of one call chain, so that frame shows up in consecutive
    // entries only).
    int count = 0;
    int entries = 0;
    PyObject *counted_callee = nullptr;
    for (PyTracebackObject *tb = (PyTracebackObject *)traceback; tb != nullptr; tb = tb->tb_next) {
        if (++entries > kMaxTracebackWalk)
            return 0;
        PyObject *tb_frame = (PyObject *)tb->tb_frame;
        if (tb_frame == frame) {
            ++count;
        } else if (tb_frame != nullptr && tb_frame != counted_callee && frame_back(tb_frame) == frame) {
            ++count;
            counted_callee = tb_frame;
        }
    }
    return count;
}

static bool record_is_dead(PyObject *frame, PyObject *value) {
    Py_ssize_t refs = Py_REFCNT(frame);
    if (refs < 2)
        return true;
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) >= 3) {
        PyObject *tb = PyTuple_GET_ITEM(value, 2);
        if (PyTraceBack_Check(tb))
            return refs - count_traceback_frame_refs(tb, frame) < 2;
    }
    return false;
}

// Deletes the record of a frame (which has one), its exception triple released as every
// release of a step is: the traceback can hold the last references to frames whose locals
// have finalizers.
static int delete_record(PyObject *dict, PyObject *frame) {
    PyObject *record = PyDict_GetItem(dict, frame);
    Py_XINCREF(record);
    int result = PyDict_DelItem(dict, frame);
    release_later(record);
    return result;
}

int prune_dead_frame_exc_info(PyObject **exc_info_for_frame) {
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
        if (record_is_dead(key, value)) {
            Py_INCREF(key);
            dead[ndead++] = key;
        }
    }
    int result = 0;
    for (int i = 0; i < ndead; ++i) {
        if (result == 0 && delete_record(dict.get(), dead[i]) != 0)
            result = -1;
        release_later(dead[i]);
    }
    return result;
}

int set_frame_exc_info(PyObject **exc_info_for_frame, PyObject *frame, PyObject *exc_info) {
    do_dprintf(kLogExceptions, "set_frame_exc_info\n");
    if (*exc_info_for_frame == nullptr) {
        *exc_info_for_frame = PyDict_New();
        if (*exc_info_for_frame == nullptr)
            return -1;
    } else if (prune_dead_frame_exc_info(exc_info_for_frame) == -1) {
        PyErr_Clear();
    }
    if (*exc_info_for_frame == nullptr)
        return 0;
    PyRef dict = PyRef::borrow(*exc_info_for_frame);
    return PyDict_SetItem(dict.get(), frame, exc_info) == 0 ? 0 : -1;
}

PyObject *find_frame_exc_info(PyObject **exc_info_for_frame, PyObject *frame) {
    if (*exc_info_for_frame == nullptr)
        return nullptr;
    // Frames hash and compare by identity: no error and no Python code.
    return PyDict_GetItem(*exc_info_for_frame, frame);
}

int forget_frame_exc_info(PyObject **exc_info_for_frame, PyObject *frame) {
    if (*exc_info_for_frame == nullptr)
        return 0;
    PendingErrorKeeper keep_error;
    {
        PyRef dict = PyRef::borrow(*exc_info_for_frame);
        if (PyDict_GetItem(dict.get(), frame) != nullptr && delete_record(dict.get(), frame) != 0)
            PyErr_Clear();
        prune_dead_frame_exc_info(exc_info_for_frame);
    }
    if (*exc_info_for_frame != nullptr &&
        (!PyDict_Check(*exc_info_for_frame) || PyDict_Size(*exc_info_for_frame) == 0))
        clear_owned(*exc_info_for_frame);
    return 0;
}

PyObject *find_frame_exc_info(PyObject *frame) { return find_frame_exc_info(&gSelf.exc_data.exc_info_for_frame, frame); }

int forget_frame_exc_info(PyObject *frame) { return forget_frame_exc_info(&gSelf.exc_data.exc_info_for_frame, frame); }
