// The module's counters at their ends: each one is started at the last value its type can
// hold (and, for those that have grown, at the end of their former width), and real events,
// hits, imports and breakpoints are run through it by a program traced in an embedded
// interpreter that imports the module as it was built. A count must neither overflow as
// signed arithmetic (the sanitizer build halts on it) nor be reported wrapped or negative,
// and what compares counts as serials must decide as it does far from the end.
#include "tracercore.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#define COUNTERS_STR2(x) #x
#define COUNTERS_STR(x) COUNTERS_STR2(x)

extern "C" PyObject *MV_MODINIT_NAME(PyInit_, MV_MODULE_NAME)(void);

namespace {

// The traced program. Its line numbers are named below.
const char kProgram[] =
    "def loop(n):\n"                      // 1
    "    total = 0\n"                     // 2
    "    for i in range(n):\n"            // 3
    "        total += i\n"                // 4: kHotLine
    "    return total\n"                  // 5: kQuietLine
    "\n"                                  // 6
    "def down(n):\n"                      // 7
    "    if n == 0:\n"                    // 8
    "        raise ValueError('bottom')\n"  // 9
    "    down(n - 1)\n"                   // 10
    "\n"                                  // 11
    "def caught():\n"                     // 12
    "    try:\n"                          // 13
    "        down(20)\n"                  // 14
    "    except ValueError:\n"            // 15
    "        return 1\n"                  // 16
    "\n"                                  // 17
    "def ignored_catcher():\n"            // 18
    "    try:\n"                          // 19
    "        down(20)\n"                  // 20
    "    except ValueError:\n"            // 21
    "        return 2\n";                 // 22
const int kHotLine = 4;
const int kQuietLine = 5;

// The debug server's side, in Python: recording callbacks that let the thread run on.
const char kDriver[] =
    "import sys, io\n"
    "import builtins\n"
    "DEFAULT_IMPORT = builtins.__import__\n"
    "sys.path.insert(0, PROGRAM_DIR)\n"
    "m = __import__(MODULE_NAME)\n"
    "stops = []\n"
    "idle_calls = [0]\n"
    "def hooks_cb(flag): pass\n"
    "def idle_cb(): idle_calls[0] += 1\n"
    "def line_cb(frame, changed):\n"
    "    stops.append(('line', frame.f_code.co_name, frame.f_lineno))\n"
    "    m.continue_run()\n"
    "def return_cb(frame, value, changed):\n"
    "    stops.append(('return', frame.f_code.co_name, frame.f_lineno))\n"
    "    m.continue_run()\n"
    "def exception_cb(frame, exc, changed):\n"
    "    stops.append(('exception', frame.f_code.co_name, frame.f_lineno))\n"
    "    m.continue_run()\n"
    "def quit_cb(): pass\n"
    "def attempt(f, *args):\n"
    "    try:\n"
    "        return f(*args)\n"
    "    except Exception as e:\n"
    "        return '%s: %s' % (type(e).__name__, e)\n"
    "def init(mode=0, idle=0.0, log=None):\n"
    "    del stops[:]\n"
    "    idle_calls[0] = 0\n"
    "    m.init(idle, mode, hooks_cb, idle_cb, line_cb, return_cb, exception_cb, quit_cb, None,\n"
    "           DEFAULT_IMPORT, log, {})\n";

std::string gProgramDir;
std::string gProgramFile;

class PythonEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        char dir[] = "/tmp/mv-counters-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        gProgramDir = dir;
        gProgramFile = gProgramDir + "/counters_prog.py";
        FILE *f = fopen(gProgramFile.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(kProgram, f);
        fclose(f);

        PyImport_AppendInittab(COUNTERS_STR(MV_MODULE_NAME), &MV_MODINIT_NAME(PyInit_, MV_MODULE_NAME));
        Py_InitializeEx(0);
        PyObject *g = globals();
        PyObject *dir_text = PyUnicode_FromString(gProgramDir.c_str());
        PyObject *name = PyUnicode_FromString(COUNTERS_STR(MV_MODULE_NAME));
        ASSERT_EQ(PyDict_SetItemString(g, "PROGRAM_DIR", dir_text), 0);
        ASSERT_EQ(PyDict_SetItemString(g, "MODULE_NAME", name), 0);
        Py_DECREF(dir_text);
        Py_DECREF(name);
        PyObject *r = PyRun_String(kDriver, Py_file_input, g, g);
        if (r == nullptr)
            PyErr_Print();
        ASSERT_NE(r, nullptr);
        Py_DECREF(r);
    }
    void TearDown() override {
        remove(gProgramFile.c_str());
        for (const char *name : {"fresh_one.py", "fresh_two.py"})
            remove((gProgramDir + "/" + name).c_str());
        std::string cache = gProgramDir + "/__pycache__";
        std::string command = "rm -rf '" + cache + "'";
        if (system(command.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", cache.c_str());
        rmdir(gProgramDir.c_str());
    }
    static PyObject *globals() { return PyModule_GetDict(PyImport_AddModule("__main__")); }
};
::testing::Environment *const gEnv = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

// Runs Python statements in the driver's namespace; false (the error printed) when they raise.
bool run(const std::string &code) {
    PyObject *g = PythonEnvironment::globals();
    PyObject *r = PyRun_String(code.c_str(), Py_file_input, g, g);
    if (r == nullptr) {
        PyErr_Print();
        return false;
    }
    Py_DECREF(r);
    return true;
}

// The value of a Python expression as text (its repr), or "<error>".
std::string repr_of(const std::string &expression) {
    PyObject *g = PythonEnvironment::globals();
    PyObject *value = PyRun_String(expression.c_str(), Py_eval_input, g, g);
    if (value == nullptr) {
        PyErr_Print();
        return "<error>";
    }
    PyObject *text = PyObject_Repr(value);
    Py_DECREF(value);
    std::string result = text != nullptr ? PyUnicode_AsUTF8(text) : "<error>";
    Py_XDECREF(text);
    return result;
}

long long int_of(const std::string &expression) {
    PyObject *g = PythonEnvironment::globals();
    PyObject *value = PyRun_String(expression.c_str(), Py_eval_input, g, g);
    if (value == nullptr) {
        PyErr_Print();
        return LLONG_MIN;
    }
    long long result = PyLong_AsLongLong(value);
    Py_DECREF(value);
    return result;
}

std::string py_text(const std::string &text) { return "'" + text + "'"; }

// The breakpoints of a line of the store, newest first.
std::vector<tBp *> breakpoints_of_line(int lineno) {
    std::vector<tBp *> found;
    CUt_HashEntry *entry = CU_FindHashEntry(&gSelf.bp_ops_data.userbps, &lineno);
    for (tBp *bp = entry != nullptr ? static_cast<tBp *>(CU_GetHashValue(entry)) : nullptr; bp != nullptr;
         bp = bp->next_user)
        found.push_back(bp);
    return found;
}

// The number logged in the line "<number><tail>" of the log `log` (a StringIO of the
// driver), as text: "" when there is no such line.
std::string logged_number(const char *log, const char *tail) {
    std::string text = repr_of(std::string("[l for l in ") + log + ".getvalue().splitlines() if l.endswith(" +
                               py_text(tail) + ")]");
    size_t start = text.find('\'');
    size_t end = text.find(tail);
    if (start == std::string::npos || end == std::string::npos || end <= start)
        return "";
    return text.substr(start + 1, end - start - 1);
}

class CountersTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(run("import counters_prog as prog")); }
    void TearDown() override {
        EXPECT_TRUE(run("m.reset()"));
        PyErr_Clear();
    }
};

// The events' count of the record, on the quiet path (no log) and through the whole
// pipeline (a log written), from the end of a signed 32-bit count and from the end of its
// own type; stop_trace logs the count as it stands.
TEST_F(CountersTest, EventCountRunsOnPastItsEnds) {
    struct Case {
        const char *log;  // "None": the quiet path serves most events
        uint64_t start;
    } cases[] = {
        {"None", INT32_MAX},
        {"io.StringIO()", INT32_MAX},
        {"None", UINT32_MAX},
        {"None", UINT64_MAX - 3},
        {"io.StringIO()", UINT64_MAX - 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.log) + " from " + std::to_string(c.start));
        ASSERT_TRUE(run(std::string("log = ") + c.log + "\ninit(log=log)\nm.start_trace()"));
        gSelf.stat_instructions = c.start;
        ASSERT_TRUE(run("prog.loop(1000)"));
        uint64_t counted = gSelf.stat_instructions - c.start;  // modulo the type's width
        EXPECT_GE(counted, 2000u);
        EXPECT_LT(counted, 3000u);
        ASSERT_TRUE(run("m.stop_trace()"));
        if (std::string(c.log) != "None") {
            EXPECT_EQ(logged_number("log", " INSTRUCTIONS"),
                      "STOP TRACE AFTER " + std::to_string(gSelf.stat_instructions));
        }
        EXPECT_EQ(repr_of("stops"), "[]");
    }
}

// The unhandled rule keeps, from one event to the next, what it found at the frame an
// exception came from; it compares the events' count and the count of runs it did not
// follow to know that nothing came in between. Wherever the counts come to their ends in
// the middle of an exception's way out, the stops are those of a run far from the ends: none
// for an exception that a handler catches, the same ones for an exception whose only
// handler is ignored.
TEST_F(CountersTest, ExceptionPolicyDecidesAlikeWhereTheCountsComeRound) {
    struct Program {
        const char *call;
    } programs[] = {{"prog.caught()"}, {"prog.ignored_catcher()"}};
    for (const Program &p : programs) {
        SCOPED_TRACE(p.call);
        ASSERT_TRUE(run("init(mode=2)\n"
                        "m.set_ignored_exception_handlers({prog.ignored_catcher.__code__: 1})\n"
                        "m.start_trace()"));
        gSelf.stat_instructions = 1000;
        gUnfollowedRuns = 1000;
        ASSERT_TRUE(run(p.call));
        std::string baseline = repr_of("stops");
        ASSERT_TRUE(run("m.stop_trace()"));
        if (std::string(p.call) == "prog.caught()") {
            EXPECT_EQ(baseline, "[]");
        } else {
            EXPECT_NE(baseline, "[]");
        }

        const uint64_t ends[] = {INT32_MAX, UINT32_MAX, UINT64_MAX};
        for (uint64_t end : ends) {
            // The exception's way out from down(0) to its catcher takes about 70 events.
            for (uint64_t before = 0; before < 200; before += 3) {
                SCOPED_TRACE("end " + std::to_string(end) + ", " + std::to_string(before) + " events before it");
                ASSERT_TRUE(run("del stops[:]\nm.start_trace()"));
                gSelf.stat_instructions = end - before;
                gUnfollowedRuns = end - before / 2;
                ASSERT_TRUE(run(p.call));
                EXPECT_EQ(repr_of("stops"), baseline);
                ASSERT_TRUE(run("m.stop_trace()"));
            }
        }
    }
}

// A breakpoint whose hits never stop (a false condition, or an ignore count) counts them
// up to the end of its count and stays there: the stop callbacks' changed lists, get_breaks
// and get_file_breaks report that last value, never one wrapped or negative. Alone on its
// line the breakpoint is tested by the short course after its first hit; beside another
// one, by the whole walk.
TEST_F(CountersTest, HitCountStopsAtItsEnd) {
    struct Case {
        const char *breaks;  // statements that set the breakpoints on the hot line
        size_t count;
    } cases[] = {
        {"m.set_break(F, L, 1, 0, 'False', 0)", 1},
        {"m.set_break(F, L, 1, 0, None, 1000000)", 1},
        {"m.set_break(F, L, 1, 0, 'False', 0)\nm.set_break(F, L, 1, 0, None, 1000000)", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.breaks);
        ASSERT_TRUE(run("init()\nF = " + py_text(gProgramFile) + "\nL = " + std::to_string(kHotLine) + "\n" + c.breaks +
                        "\nm.start_trace()"));
        std::vector<tBp *> bps = breakpoints_of_line(kHotLine);
        ASSERT_EQ(bps.size(), c.count);
        for (tBp *bp : bps)
            bp->hit_count = INT32_MAX - 5;
        // Some hits before the end, through it and well past it, each reported by a stop.
        ASSERT_TRUE(run("changed = []\n"
                        "for n in (3, 1, 1, 1, 50):\n"
                        "    prog.loop(n)\n"
                        "    changed.append(m.get_changed_bps_lists())"));
        std::string last = std::to_string(INT32_MAX);
        EXPECT_EQ(repr_of("[[b[7] for b in c[1]] for c in changed]"),
                  c.count == 1 ? "[[2147483645], [2147483646], [2147483647], [2147483647], [2147483647]]"
                               : "[[2147483645, 2147483645], [2147483646, 2147483646], [2147483647, 2147483647], "
                                 "[2147483647, 2147483647], [2147483647, 2147483647]]");
        EXPECT_EQ(repr_of("sorted(set(b[5] for b in m.get_breaks(F, L)))"), "[" + last + "]");
        EXPECT_EQ(repr_of("sorted(set(b[6] for b in m.get_file_breaks(F)))"), "[" + last + "]");
        EXPECT_EQ(int_of("len(m.get_file_breaks(F))"), (long long)c.count);
        for (tBp *bp : breakpoints_of_line(kHotLine))
            EXPECT_EQ(bp->hit_count, INT32_MAX);
        EXPECT_EQ(repr_of("stops"), "[]");
        ASSERT_TRUE(run("m.stop_trace()"));
    }
}

// Breakpoint ids are never reused: the last id the store can hand out is handed out, and
// after it set_break fails (MemoryError, as for any breakpoint that cannot be made) and
// leaves no breakpoint behind.
TEST_F(CountersTest, BreakpointIdsEndWithoutComingRound) {
    ASSERT_TRUE(run("init()\nF = " + py_text(gProgramFile)));
    gSelf.bp_ops_data.next_bp_id = INT32_MAX - 1;
    EXPECT_EQ(int_of("m.set_break(F, 2, 1, 0, None, 0)"), INT32_MAX - 1);
    EXPECT_EQ(int_of("m.set_break(F, 3, 1, 0, None, 0)"), INT32_MAX);
    const std::string refused = "'MemoryError: Out of memory'";
    for (int line : {4, 5}) {
        EXPECT_EQ(repr_of("attempt(m.set_break, F, " + std::to_string(line) + ", 1, 0, None, 0)"), refused);
        EXPECT_EQ(repr_of("m.get_breaks(F, " + std::to_string(line) + ")"), "[]");
    }
    EXPECT_EQ(repr_of("sorted(b[1] for b in m.get_file_breaks(F))"), "[2147483646, 2147483647]");
    // clear_all_breaks keeps the id sequence where it is; reset starts it again.
    ASSERT_TRUE(run("m.clear_all_breaks()"));
    EXPECT_EQ(repr_of("attempt(m.set_break, F, 4, 1, 0, None, 0)"), refused);
    ASSERT_TRUE(run("m.reset()"));
    EXPECT_EQ(int_of("m.set_break(F, 4, 1, 0, None, 0)"), 1);
}

// The import statistics: calls of the import hook and module files entered, logged by
// stop_trace as they stand, from the end of a signed 32-bit count and from the end of their
// own type.
TEST_F(CountersTest, ImportCountsRunOnPastTheirEnds) {
    const uint64_t starts[] = {INT32_MAX, UINT64_MAX};
    int fresh = 0;
    for (uint64_t start : starts) {
        SCOPED_TRACE(start);
        // A module file the store has not entered yet, in every round.
        std::string name = fresh++ == 0 ? "fresh_one" : "fresh_two";
        FILE *f = fopen((gProgramDir + "/" + name + ".py").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("VALUE = 1\n", f);
        fclose(f);
        ASSERT_TRUE(run("log = io.StringIO()\ninit(log=log)\nm.start_trace()"));
        gSelf.stat_imports = start;
        gSelf.bp_ops_data.unique_import_count = start;
        ASSERT_TRUE(run("import " + name + "\nimport " + name + "\nimport " + name + "\nm.stop_trace()"));
        EXPECT_EQ(logged_number("log", " IMPORT HOOK CALLS WERE MADE"), std::to_string(gSelf.stat_imports));
        EXPECT_EQ(logged_number("log", " UNIQUE IMPORTS WERE MADE"),
                  std::to_string(gSelf.bp_ops_data.unique_import_count));
        // Three import statements, and the import system's own imports (reading the source).
        EXPECT_GE(gSelf.stat_imports - start, 3u);
        EXPECT_LT(gSelf.stat_imports - start, 20u);
        EXPECT_EQ(gSelf.bp_ops_data.unique_import_count - start, 1u);
        ASSERT_TRUE(run("del sys.modules['" + name + "']"));
    }
}

// What the per-event caches remember (a line without a breakpoint of its file, a code's
// file, the line table's entry found last) holds while the store's generation and version
// stay; a change that brings them round their ends is seen as any other.
TEST_F(CountersTest, BreakCachesSeeChangesAcrossTheirCountersEnds) {
    const uint64_t ends[] = {UINT32_MAX, UINT64_MAX};
    const std::string hot = std::to_string(kHotLine), quiet = std::to_string(kQuietLine);
    for (uint64_t end : ends) {
        SCOPED_TRACE(end);
        // A breakpoint on the hot line that never stops makes the program's file one with
        // breakpoints; the quiet line's number has one in another file.
        ASSERT_TRUE(run("init()\nF = " + py_text(gProgramFile) + "\nm.set_break(F, " + hot +
                        ", 1, 0, 'False', 0)\nm.set_break('/nowhere/other.py', " + quiet +
                        ", 1, 0, None, 0)\nm.start_trace()\nprog.loop(3)"));
        gBreakShapeGeneration = end;
        gSelf.bp_ops_data.lines_version = end;
        ASSERT_TRUE(run("prog.loop(3)"));
        EXPECT_EQ(repr_of("stops"), "[]");
        // Line 2 is a new line of the line table; the quiet line was found quiet.
        ASSERT_TRUE(run("m.set_break(F, 2, 1, 0, None, 0)\nm.set_break(F, " + quiet + ", 1, 0, None, 0)\nprog.loop(3)"));
        EXPECT_EQ(repr_of("stops"), "[('line', 'loop', 2), ('line', 'loop', " + quiet + ")]");
        ASSERT_TRUE(run("m.stop_trace()"));
    }
}

// The idle pacing's count goes back to 0 each time it passes its threshold: at the
// threshold, the next event calls the idle callback and starts the count again. (The run
// is short, but may see the clock's next second: a second call then.)
TEST_F(CountersTest, IdleCountStartsAgainAtItsThreshold) {
    ASSERT_TRUE(run("init(idle=1.0)\nm.start_trace()"));
    gSelf.idle_instruction_count = gSelf.idle_instruction_threshold;
    gSelf.idle_time_threshold = 0;
    ASSERT_TRUE(run("prog.loop(1)"));
    ASSERT_TRUE(run("m.stop_trace()"));
    EXPECT_GE(int_of("idle_calls[0]"), 1);
    EXPECT_LE(int_of("idle_calls[0]"), 2);
    EXPECT_GE(gSelf.idle_instruction_count, 0);
    EXPECT_LE(gSelf.idle_instruction_count, gSelf.idle_instruction_threshold);
}

}  // namespace
