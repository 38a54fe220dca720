// The debug log against a real embedded interpreter: which kinds are written, the depth
// rule, and that a pending error survives a log line whatever the log file does.
#include "dprintf.h"
#include "dbgcommon.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Starts one interpreter for every test in this file and points the two gPtrTo_ function pointers
// at the interpreter's own string functions before any test logs; there is no TearDown, so the
// interpreter lives until the process ends.
class PythonEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        Py_InitializeEx(0);
        gPtrTo_PyUnicode_FromString = PyUnicode_FromString;
        gPtrTo_PyUnicode_FormatV = PyUnicode_FromFormatV;
    }
};
::testing::Environment *const gEnv = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

// Returns a new reference, or null with the Python error left pending; callers release the result
// with Py_XDECREF or Py_DECREF.
PyObject *run(const char *code) {
    PyObject *main = PyImport_AddModule("__main__");
    PyObject *globals = PyModule_GetDict(main);
    return PyRun_String(code, Py_file_input, globals, globals);
}

PyObject *main_attr(const char *name) { return PyObject_GetAttrString(PyImport_AddModule("__main__"), name); }

// Each test gets a fresh Log object in __main__ as the dprintf file: write appends to parts, and
// once fail is set both write and flush raise IOError. TearDown unsets the file before it drops
// the reference.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        PyObject *r = run(
            "class Log(object):\n"
            "    def __init__(self):\n"
            "        self.parts = []\n"
            "        self.fail = False\n"
            "    def write(self, s):\n"
            "        if self.fail: raise IOError('nope')\n"
            "        self.parts.append(s)\n"
            "    def flush(self):\n"
            "        if self.fail: raise IOError('nope')\n"
            "log = Log()\n");
        ASSERT_NE(r, nullptr);
        Py_DECREF(r);
        log_ = main_attr("log");
        set_dprintf_file(log_);
    }
    void TearDown() override {
        set_dprintf_file(nullptr);
        Py_XDECREF(log_);
    }
    // Joins the written parts in Python and reads them back, so the check sees every write the log
    // made.
    std::string text() {
        PyObject *r = run("text = ''.join(log.parts)\n");
        Py_XDECREF(r);
        PyObject *t = main_attr("text");
        std::string s = PyUnicode_AsUTF8(t);
        Py_DECREF(t);
        return s;
    }
    PyObject *log_ = nullptr;
};

// Each kind is logged once. Only kLogCore and kLogExceptions lengthen the text, and the final text
// shows them printed as 4 and 16, in that order.
TEST_F(LogTest, OnlyMaskedKindsAreWritten) {
    struct {
        int kind;
        bool written;
    } cases[] = {{kLogOther, false}, {kLogFilenames, false}, {kLogCore, true},
                 {kLogBreakpoints, false}, {kLogExceptions, true}, {kLogIO, false}};
    for (const auto &c : cases) {
        size_t before = text().size();
        do_dprintf(c.kind, "kind %d\n", c.kind);
        EXPECT_EQ(text().size() > before, c.written) << "kind " << c.kind;
    }
    EXPECT_EQ(text(), "kind 4\nkind 16\n");
}

TEST_F(LogTest, FormatsWithTheInterpreter) {
    // The format goes through the interpreter's formatter, so %s, %d, %ld and %i with "x", 7, -5L
    // and 3 give "x=7;-5;3".
    do_dprintf(kLogCore, "%s=%d;%ld;%i\n", "x", 7, -5L, 3);
    EXPECT_EQ(text(), "x=7;-5;3\n");
}

// At depth 2 the line is dropped; at depth 1 it is written. The depth is kept per thread state and
// brought back to 0 so later tests still log.
TEST_F(LogTest, DepthRule) {
    PyThreadState *ts = PyThreadState_Get();
    tracing_depth_add(ts, 2);
    do_dprintf(kLogCore, "dropped\n");
    tracing_depth_add(ts, -1);
    do_dprintf(kLogCore, "written\n");
    EXPECT_EQ(tracing_depth(ts), 1);
    tracing_depth_add(ts, -1);
    EXPECT_EQ(text(), "written\n");
}

// The log file is tried working, then failing. The same three error objects must be pending after
// do_dprintf, so an IOError from the failing write must not replace them.
TEST_F(LogTest, PendingErrorSurvivesEvenAFailingLogFile) {
    for (bool fail : {false, true}) {
        PyObject *r = run(fail ? "log.fail = True\n" : "log.fail = False\n");
        Py_XDECREF(r);
        PyErr_SetString(PyExc_KeyError, "kept");
        // Fetching and restoring leaves the error pending; the extra references keep the objects
        // alive so they can be compared by identity afterwards.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_Restore(type, value, tb);
        Py_XINCREF(type);
        Py_XINCREF(value);
        Py_XINCREF(tb);
        do_dprintf(kLogCore, "line\n");
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        EXPECT_EQ(t2, type);
        EXPECT_EQ(v2, value);
        EXPECT_EQ(tb2, tb);
        Py_XDECREF(t2);
        Py_XDECREF(v2);
        Py_XDECREF(tb2);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
    }
}

// With Py_None as the file nothing is written and the pending error stays; log_ is put back so
// text() can show that it stayed empty.
TEST_F(LogTest, NoLogFileWritesNothingAndKeepsTheError) {
    set_dprintf_file(Py_None);
    PyErr_SetString(PyExc_ValueError, "still here");
    do_dprintf(kLogCore, "nothing\n");
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
    PyErr_Clear();
    set_dprintf_file(log_);
    EXPECT_EQ(text(), "");
}

// The header opens the report only at depth 0, while "RuntimeError: boom" appears at both depths.
// sys.stderr must be the same object afterwards, and the depth is undone with -depth.
TEST_F(LogTest, ExceptionReportKeepsErrorAndStderr) {
    PyObject *sys_stderr = PySys_GetObject("stderr");
    PyThreadState *ts = PyThreadState_Get();
    for (int depth : {0, 1}) {
        PyObject *r = run("log.parts[:] = []\n");
        Py_XDECREF(r);
        tracing_depth_add(ts, depth);
        PyErr_SetString(PyExc_RuntimeError, "boom");
        DLOGEXCEPTION();
        tracing_depth_add(ts, -depth);
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError));
        PyErr_Clear();
        EXPECT_EQ(PySys_GetObject("stderr"), sys_stderr);
        std::string t = text();
        EXPECT_EQ(t.find("EXCEPTION IN DEBUG TRACER:\n") == 0, depth == 0) << t;
        EXPECT_NE(t.find("RuntimeError: boom"), std::string::npos) << t;
    }
}

// The null forms, the non-ascii marker and a passed-through string are each checked; the test ends
// with no file set so the other tests are unaffected.
TEST(CheckStrTest, PrintableForms) {
    set_dprintf_file(nullptr);
    EXPECT_STREQ(dprint_check_str(nullptr), "(NULL)");
    EXPECT_STREQ(dprint_check_str("caf\xc3\xa9"), "caf\xc3\xa9");
    set_dprintf_file(PySys_GetObject("stdout"));
    EXPECT_STREQ(dprint_check_str("caf\xe9"), "(non-ascii string)");
    EXPECT_STREQ(dprint_check_pystr(nullptr), "(NULL PyObject*)");
    PyObject *n = PyLong_FromLong(3);
    EXPECT_STREQ(dprint_check_pystr(n), "(non-PyString PyObject*)");
    Py_DECREF(n);
    PyObject *s = PyUnicode_FromString("abc");
    EXPECT_STREQ(dprint_check_pystr(s), "abc");
    Py_DECREF(s);
    set_dprintf_file(nullptr);
}

// frame_back of a non-frame gives null, and lookup_python_function finds an interpreter function
// by name or gives null.
TEST(HelpersTest, FrameBackAndLookup) {
    PyObject *n = PyLong_FromLong(1);
    EXPECT_EQ(frame_back(n), nullptr);
    Py_DECREF(n);
    EXPECT_NE(lookup_python_function("PyUnicode_FromString"), nullptr);
    EXPECT_EQ(lookup_python_function("NoSuchFunctionAnywhere"), nullptr);
}

}  // namespace
