// The store of frame exception records against a real embedded interpreter: which records
// pruning takes as dead, how many go in one pass, and that forgetting never disturbs a
// pending error.
#include "exceptops.h"
#include "dbgcommon.h"

#include <gtest/gtest.h>

namespace {

class PythonEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        Py_InitializeEx(0);
        gPtrTo_PyUnicode_FromString = PyUnicode_FromString;
        gPtrTo_PyUnicode_FormatV = PyUnicode_FromFormatV;
        PyObject *r = PyRun_String(
            "import sys\n"
            "sys.setrecursionlimit(5000)\n"
            "def make():\n"
            "    return sys._getframe()\n"
            "def down(n):\n"
            "    if n == 0:\n"
            "        raise ValueError('bottom')\n"
            "    down(n - 1)\n"
            "def catcher(depth):\n"
            "    try:\n"
            "        down(depth)\n"
            "    except ValueError:\n"
            "        return sys._getframe(), sys.exc_info()\n"
            "def two_exceptions():\n"
            "    try:\n"
            "        down(2)\n"
            "    except ValueError:\n"
            "        from_callee = sys.exc_info()\n"
            "    try:\n"
            "        raise KeyError('own')\n"
            "    except KeyError:\n"
            "        own = sys.exc_info()\n"
            "    return sys._getframe(), from_callee, own\n",
            Py_file_input, globals(), globals());
        ASSERT_NE(r, nullptr);
        Py_DECREF(r);
    }
    static PyObject *globals() { return PyModule_GetDict(PyImport_AddModule("__main__")); }
};
::testing::Environment *const gEnv = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

// A new reference to the value of a Python expression.
PyObject *eval(const char *expression) {
    PyObject *g = PythonEnvironment::globals();
    return PyRun_String(expression, Py_eval_input, g, g);
}

class FrameRecordsTest : public ::testing::Test {
protected:
    void TearDown() override {
        Py_CLEAR(store_);
        PyErr_Clear();
    }
    Py_ssize_t size() { return store_ == nullptr ? -1 : PyDict_Size(store_); }
    // A record for a frame that has returned and that only the store refers to.
    void add_dead_record(PyObject *value) {
        PyObject *frame = eval("make()");
        ASSERT_NE(frame, nullptr);
        ASSERT_EQ(PyDict_SetItem(store_, frame, value), 0);
        Py_DECREF(frame);
    }
    // (frame of catcher, its exception triple): the triple's traceback has depth + 2
    // entries, the first of them catcher's frame.
    void caught_at_depth(int depth, PyObject **frame, PyObject **triple) {
        char expression[64];
        snprintf(expression, sizeof expression, "catcher(%d)", depth);
        PyObject *pair = eval(expression);
        ASSERT_NE(pair, nullptr);
        *frame = PyTuple_GET_ITEM(pair, 0);
        *triple = PyTuple_GET_ITEM(pair, 1);
        Py_INCREF(*frame);
        Py_INCREF(*triple);
        Py_DECREF(pair);
    }
    PyObject *store_ = nullptr;  // owned
};

// The store with the counts of its records kept (the tracer's own store has them).
class CountedRecordsTest : public FrameRecordsTest {
protected:
    void SetUp() override { counts_ = new_record_counts(); }
    void TearDown() override {
        Py_CLEAR(store_);
        free_record_counts(counts_);
        PyErr_Clear();
    }
    bool recorded(PyObject *frame) {
        EXPECT_EQ(prune_dead_frame_exc_info(&store_, counts_), 0);
        return find_frame_exc_info(&store_, frame) != nullptr;
    }
    tRecordCounts *counts_ = nullptr;
};

TEST_F(FrameRecordsTest, OnePassDeletesAtMostAHundredDeadRecords) {
    store_ = PyDict_New();
    PyObject *none_triple = eval("(None, None, None)");
    for (int i = 0; i < 150; ++i)
        add_dead_record(none_triple);
    PyObject *live = eval("sys._getframe()");
    ASSERT_EQ(PyDict_SetItem(store_, live, none_triple), 0);
    Py_DECREF(none_triple);
    ASSERT_EQ(size(), 151);
    EXPECT_EQ(prune_dead_frame_exc_info(&store_), 0);
    EXPECT_EQ(size(), 51);
    EXPECT_EQ(prune_dead_frame_exc_info(&store_), 0);
    EXPECT_EQ(size(), 1);
    EXPECT_NE(find_frame_exc_info(&store_, live), nullptr);
    Py_DECREF(live);
}

TEST_F(FrameRecordsTest, TracebackReferencesCountUpToAThousandEntries) {
    // The record's own traceback holds the frame twice (its entry, and the f_back of the
    // frame it called): with nothing else holding the frame the record is dead, as long as
    // the traceback is walked at all.
    struct Case {
        int depth;
        bool dead;
    } cases[] = {{998, true}, {999, false}, {3, true}};
    for (const Case &c : cases) {
        store_ = PyDict_New();
        PyObject *frame, *triple;
        caught_at_depth(c.depth, &frame, &triple);
        ASSERT_EQ(count_traceback_frame_refs(PyTuple_GET_ITEM(triple, 2), frame), c.depth + 2 > 1000 ? 0 : 2);
        ASSERT_EQ(PyDict_SetItem(store_, frame, triple), 0);
        Py_DECREF(frame);
        Py_DECREF(triple);
        EXPECT_EQ(prune_dead_frame_exc_info(&store_), 0);
        EXPECT_EQ(size(), c.dead ? 0 : 1) << c.depth;
        Py_CLEAR(store_);
    }
}

TEST_F(FrameRecordsTest, FrameHeldElsewhereStaysHoweverDeepItsTraceback) {
    // One more reference (the running frame's own, in the tracer's use) keeps the record:
    // each frame the exception came through refers to its caller once, not once per entry
    // below it.
    store_ = PyDict_New();
    PyObject *frame, *triple;
    caught_at_depth(5, &frame, &triple);
    ASSERT_EQ(PyDict_SetItem(store_, frame, triple), 0);
    EXPECT_EQ(prune_dead_frame_exc_info(&store_), 0);
    EXPECT_EQ(size(), 1);
    Py_DECREF(frame);
    EXPECT_EQ(prune_dead_frame_exc_info(&store_), 0);
    EXPECT_EQ(size(), 0);
    Py_DECREF(triple);
}

// A kept count serves the record it was made for while its traceback's chain stays: the
// frame's own reference count is read at every pass, and a replaced record, or a chain cut
// after its first entry, is counted again.
TEST_F(CountedRecordsTest, KeptCountFollowsTheFrameTheRecordAndTheChain) {
    // The frame dies when the reference held elsewhere goes.
    PyObject *frame, *triple;
    caught_at_depth(5, &frame, &triple);
    ASSERT_EQ(set_frame_exc_info(&store_, frame, triple, counts_), 0);
    Py_DECREF(triple);
    EXPECT_TRUE(recorded(frame));
    EXPECT_TRUE(recorded(frame));
    Py_DECREF(frame);
    EXPECT_EQ(prune_dead_frame_exc_info(&store_, counts_), 0);
    EXPECT_EQ(size(), 0);

    // The record of an exception from a callee (its traceback holds the frame twice) is
    // replaced by one raised in the frame itself (once). With the first record's traceback
    // gone and the frame held once elsewhere, the frame is alive.
    PyObject *result = eval("two_exceptions()");
    ASSERT_NE(result, nullptr);
    frame = PyTuple_GET_ITEM(result, 0);
    PyObject *from_callee = PyTuple_GET_ITEM(result, 1);
    PyObject *own = PyTuple_GET_ITEM(result, 2);
    Py_INCREF(frame);
    Py_INCREF(own);
    // The frame's locals hold both triples: only the ones handed round here count.
    PyObject *cleared = PyObject_CallMethod(frame, "clear", nullptr);
    ASSERT_NE(cleared, nullptr);
    Py_DECREF(cleared);
    ASSERT_EQ(set_frame_exc_info(&store_, frame, from_callee, counts_), 0);
    EXPECT_TRUE(recorded(frame));
    ASSERT_EQ(set_frame_exc_info(&store_, frame, own, counts_), 0);
    Py_DECREF(result);  // the first triple and its traceback go
    EXPECT_TRUE(recorded(frame));
    EXPECT_TRUE(recorded(frame));
    Py_DECREF(frame);
    EXPECT_FALSE(recorded(frame));
    Py_DECREF(own);

    // A traceback cut after its first entry, while what was cut off lives on elsewhere: the
    // frame's callee no longer counts, and the frame held by it is alive.
    caught_at_depth(5, &frame, &triple);
    ASSERT_EQ(set_frame_exc_info(&store_, frame, triple, counts_), 0);
    EXPECT_TRUE(recorded(frame));
    PyObject *head = PyTuple_GET_ITEM(triple, 2);
    PyObject *rest = PyObject_GetAttrString(head, "tb_next");
    ASSERT_NE(rest, nullptr);
    ASSERT_EQ(PyObject_SetAttrString(head, "tb_next", Py_None), 0);
    Py_DECREF(triple);
    Py_DECREF(frame);
    EXPECT_TRUE(recorded(frame));
    Py_DECREF(rest);
    EXPECT_FALSE(recorded(frame));
}

TEST_F(FrameRecordsTest, SetFindReplaceAndForget) {
    PyObject *frame = eval("sys._getframe()");
    PyObject *first = eval("(KeyError, None, None)");
    PyObject *second = eval("(ValueError, None, None)");
    EXPECT_EQ(find_frame_exc_info(&store_, frame), nullptr);
    EXPECT_EQ(set_frame_exc_info(&store_, frame, first), 0);
    EXPECT_EQ(set_frame_exc_info(&store_, frame, second), 0);
    EXPECT_EQ(find_frame_exc_info(&store_, frame), second);
    // A pending error is left as it was, and the emptied store is released.
    PyErr_SetString(PyExc_KeyError, "pending");
    PyObject *type, *value, *tb;
    EXPECT_EQ(forget_frame_exc_info(&store_, frame), 0);
    EXPECT_EQ(store_, nullptr);
    PyErr_Fetch(&type, &value, &tb);
    EXPECT_EQ(type, PyExc_KeyError);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    // Forgetting a frame without a record still prunes, and releases an empty store.
    store_ = PyDict_New();
    PyObject *none_triple = eval("(None, None, None)");
    add_dead_record(none_triple);
    Py_DECREF(none_triple);
    EXPECT_EQ(forget_frame_exc_info(&store_, frame), 0);
    EXPECT_EQ(store_, nullptr);
    Py_DECREF(frame);
    Py_DECREF(first);
    Py_DECREF(second);
}

// The hash number of an ignored location: the line, or the sum of line and position,
// kept to 32 bits. A sum past the range of a long wraps like the smaller ones (no
// overflow: under UBSan that would stop the test).
TEST(ExceptionFilterHashTest, LineAndPositionAddWithoutOverflow) {
    struct {
        const char *location;
        int32_t hash;
    } cases[] = {
        {"10", 10},
        {"(4, 6)", 10},
        {"(-3, 1)", -2},
        {"(2**62, 2**62)", 0},
        {"(2**62 + 5, 2**62)", 5},
        {"(-2**62, -2**62 - 1)", -1},
        {"(2**63 - 1, 1)", 0},
        {"2**32 + 7", 7},
        // Not an integer, or beyond a long: -1 for that part.
        {"'x'", -1},
        {"(2**70, 3)", 2},
    };
    for (const auto &c : cases) {
        PyObject *location = eval(c.location);
        ASSERT_NE(location, nullptr) << c.location;
        EXPECT_EQ(_get_exc_ignore_hash_number(location), c.hash) << c.location;
        EXPECT_EQ(PyErr_Occurred(), nullptr) << c.location;
        Py_DECREF(location);
    }
}

}  // namespace
