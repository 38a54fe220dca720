// Tests of the file-name caches (absolute names, the status cache, the not-found window
// on a clock the test sets) and of the code-object path table (registration, the one
// reference per code object, collection, the walk over a module's functions, the class
// search), on real files in a temporary directory and on code compiled by the embedded
// interpreter.

#include "conames.h"
#include "fileops.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class PythonEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The allocator's debug hooks fill freed memory, so that text read after its
        // object is gone shows as garbage instead of passing by luck.
        setenv("PYTHONMALLOC", "debug", 1);
        Py_InitializeEx(0);
        // Module creation finds the constructor; without a module, the test does.
        if (gPtrTo_PyUnicode_FromString == nullptr) {
            gPtrTo_PyUnicode_FromString = PyUnicode_FromString;
        }
    }
    void TearDown() override { Py_Finalize(); }
};

::testing::Environment *const gPythonEnvironment = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

// ---------------------------------------------------------------------------------------
// Fixtures: a clock the test sets, a temporary directory, and the current directory put
// back after each test.

int32_t gNow = 1000;
int32_t TestClock() {
    return gNow;
}

void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

class FileOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedCwd_ = open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(savedCwd_, 0);
        char pattern[] = "/tmp/fileops-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // The real name: getcwd answers it, whatever links lead to /tmp.
        char *real = realpath(pattern, nullptr);
        dir_ = real;
        free(real);
        data_ = create_file_ops_data();
        ASSERT_NE(data_, nullptr);
        gNow = 1000;
        set_seconds_source(TestClock);
    }
    void TearDown() override {
        set_seconds_source(nullptr);
        destroy_file_ops_data(data_);
        EXPECT_EQ(fchdir(savedCwd_), 0);
        close(savedCwd_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    void ChangeDir(const std::string &path) { ASSERT_EQ(chdir(path.c_str()), 0) << path; }

    std::string dir_;
    tFileOpsData *data_ = nullptr;

private:
    int savedCwd_ = -1;
};

// ---------------------------------------------------------------------------------------
// The not-found window.

TEST_F(FileOpsTest, NotFoundMarkLastsUnderThreeSecondsEitherWay) {
    struct Case {
        int32_t askedAt;
        int expected;
    };
    // Marked at 1000. A clock set back by up to two seconds still finds the mark.
    const Case cases[] = {{1000, 1}, {1001, 1}, {1002, 1}, {1003, 0}, {999, 1}, {998, 1}, {997, 0}};
    for (const Case &c : cases) {
        std::string name = "gone-" + std::to_string(c.askedAt) + ".py";
        gNow = 1000;
        mark_not_found(data_, name.c_str());
        gNow = c.askedAt;
        EXPECT_EQ(is_not_found(data_, name.c_str()), c.expected) << "asked at " << c.askedAt;
        // Outside the window the mark is dropped, not only ignored: back at the marking
        // second it is gone.
        gNow = 1000;
        EXPECT_EQ(is_not_found(data_, name.c_str()), c.expected) << "again after " << c.askedAt;
    }
    EXPECT_EQ(is_not_found(data_, "never-marked.py"), 0);
}

TEST_F(FileOpsTest, NotFoundMarkIsRenewedAndNeverWrapsAround) {
    mark_not_found(data_, "a.py");
    gNow = 1002;
    mark_not_found(data_, "a.py");
    gNow = 1004;
    EXPECT_EQ(is_not_found(data_, "a.py"), 1);

    // Marks at the two ends of the 32-bit range are far apart, not 1 second.
    gNow = INT32_MAX;
    mark_not_found(data_, "b.py");
    gNow = INT32_MIN;
    EXPECT_EQ(is_not_found(data_, "b.py"), 0);
}

// ---------------------------------------------------------------------------------------
// Compiled-module names.

TEST(PrunePyCOrO, ReducesOnlyAFinalCompiledSuffix) {
    const std::pair<const char *, const char *> cases[] = {
        {"m.pyc", "m.py"},     {"m.pyo", "m.py"}, {"m.PYC", "m.PY"}, {"/a/b.pyO", "/a/b.py"},
        {".pyo", ".py"},       {"m.py", "m.py"},  {"m.pyw", "m.pyw"}, {"pyc", "pyc"},
        {"m.pyc.bak", "m.pyc.bak"}, {"mpyc", "mpyc"}, {"", ""},
    };
    for (const auto &c : cases) {
        char buffer[32];
        strcpy(buffer, c.first);
        prune_py_c_or_o(buffer);
        EXPECT_STREQ(buffer, c.second) << "from " << c.first;
    }
}

// ---------------------------------------------------------------------------------------
// Absolute names.

TEST_F(FileOpsTest, AbsnameJoinsTheCurrentDirectoryAsText) {
    ChangeDir(dir_);
    std::string parent = fs::path(dir_).parent_path().string();
    const std::pair<std::string, std::string> cases[] = {
        {"x.py", Path("x.py")},
        {"./a//b/../x.py", Path("a/x.py")},
        {"sub/", Path("sub")},
        {"sub/./.", Path("sub")},
        {".", dir_},
        {"", dir_},
        {"..", parent},
        {"a/../../b", parent + "/b"},
        // More ".." than the directory has levels: they stop at the root.
        {"../../../../../../../../../../../../../../x.py", "/x.py"},
        {"../../../../../../../../../../../../../../..", "/"},
        // An absolute name is taken as it stands.
        {"/a/./b/../x.py", "/a/./b/../x.py"},
        {"//a//b", "//a//b"},
    };
    for (const auto &c : cases) {
        const char *answer = get_absname(data_, c.first.c_str());
        ASSERT_NE(answer, nullptr) << c.first;
        EXPECT_EQ(std::string(answer), c.second) << "from '" << c.first << "'";
    }
}

TEST_F(FileOpsTest, AbsnameAtTheRootStaysUnderTheRoot) {
    ChangeDir("/");
    const std::pair<const char *, const char *> cases[] = {
        {"..", "/"}, {"../x.py", "/x.py"}, {".", "/"}, {"a/..", "/"}, {"a/../../b/./c", "/b/c"}, {"tmp", "/tmp"},
    };
    for (const auto &c : cases) {
        const char *answer = get_absname(data_, c.first);
        ASSERT_NE(answer, nullptr) << c.first;
        EXPECT_STREQ(answer, c.second) << "from '" << c.first << "'";
    }
}

TEST_F(FileOpsTest, AbsnameKeepsItsFirstAnswerAndFollowsNoLink) {
    ASSERT_EQ(mkdir(Path("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink(Path("real").c_str(), Path("link").c_str()), 0);
    ChangeDir(dir_);
    const char *first = get_absname(data_, "link/m.py");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first), Path("link/m.py"));

    // The answer belongs to the cache and outlives a change of directory unchanged.
    ChangeDir(Path("real"));
    EXPECT_EQ(get_absname(data_, "link/m.py"), first);
    EXPECT_EQ(std::string(get_absname(data_, "n.py")), Path("real/n.py"));
}

TEST_F(FileOpsTest, AbsnameOfAnUnreadableDirectoryIsNoneAndNotCached) {
    ASSERT_EQ(mkdir(Path("gone").c_str(), 0700), 0);
    ChangeDir(Path("gone"));
    ASSERT_EQ(rmdir(Path("gone").c_str()), 0);

    EXPECT_EQ(get_absname(data_, "x.py"), nullptr);
    // Absolute names need no directory.
    EXPECT_STREQ(get_absname(data_, "/abs/x.py"), "/abs/x.py");

    ChangeDir(dir_);
    const char *answer = get_absname(data_, "x.py");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(std::string(answer), Path("x.py"));
}

// ---------------------------------------------------------------------------------------
// The same-file test and the status cache.

TEST_F(FileOpsTest, SamefileLeadingTextNeedsNoFile) {
    struct Case {
        const char *user;
        const char *mod;
        int expected;
    };
    const Case cases[] = {
        {"/p/m.py", "/p/m.pyc", 1},
        {"/p/m.py", "/p/m.py", 1},
        {"/p/m", "/p/mod.py", 1},
        {"/p/mod.py", "/p/m", 0},
        {"/p/M.py", "/p/m.py", 0},  // asks the file system, which has neither
    };
    for (const Case &c : cases) {
        EXPECT_EQ(samefile(data_, c.user, c.mod), c.expected) << c.user << " vs " << c.mod;
    }
}

TEST_F(FileOpsTest, SamefileComparesDeviceAndInode) {
    ASSERT_EQ(mkdir(Path("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink(Path("real").c_str(), Path("link").c_str()), 0);
    WriteFile(Path("real/m.py"), "x = 1\n");
    WriteFile(Path("real/other.py"), "x = 1\n");
    EXPECT_EQ(samefile(data_, Path("link/m.py").c_str(), Path("real/m.py").c_str()), 1);
    EXPECT_EQ(samefile(data_, Path("real/m.py").c_str(), Path("link/m.py").c_str()), 1);
    EXPECT_EQ(samefile(data_, Path("link/other.py").c_str(), Path("real/m.py").c_str()), 0);
}

TEST_F(FileOpsTest, SamefileAsksTheCompiledRecordsFirst) {
    // Two different sources whose compiled names denote one file: the compiled records
    // decide while both exist.
    WriteFile(Path("a.py"), "a = 1\n");
    WriteFile(Path("b.py"), "b = 1\n");
    WriteFile(Path("b.pyc"), "compiled");
    ASSERT_EQ(symlink(Path("b.pyc").c_str(), Path("a.pyc").c_str()), 0);
    EXPECT_EQ(samefile(data_, Path("a.py").c_str(), Path("b.py").c_str()), 1);

    // With one compiled file missing, both plain names are asked.
    WriteFile(Path("c.py"), "c = 1\n");
    EXPECT_EQ(samefile(data_, Path("c.py").c_str(), Path("b.py").c_str()), 0);
}

TEST_F(FileOpsTest, SamefileAsksForAMissingFileOnlyAfterTheWindow) {
    WriteFile(Path("m.py"), "x = 1\n");
    std::string missing = Path("missing.py");
    EXPECT_EQ(samefile(data_, missing.c_str(), Path("m.py").c_str()), 0);

    // The name now denotes the same file, but inside the window the file system is not
    // asked again.
    ASSERT_EQ(link(Path("m.py").c_str(), missing.c_str()), 0);
    gNow = 1002;
    EXPECT_EQ(samefile(data_, missing.c_str(), Path("m.py").c_str()), 0);
    gNow = 1005;
    EXPECT_EQ(samefile(data_, missing.c_str(), Path("m.py").c_str()), 1);
}

TEST_F(FileOpsTest, StatusAnswerIsKeptForTheLifeOfTheRecord) {
    std::string name = Path("m.py");
    WriteFile(name, "x = 1\n");
    const struct stat *first = __tracer_stat(data_, name.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->st_size, 6);

    // A new file under the same name is not seen through the cache.
    ASSERT_EQ(unlink(name.c_str()), 0);
    WriteFile(name, "a longer text than before\n");
    const struct stat *second = __tracer_stat(data_, name.c_str());
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->st_size, 6);
}

TEST(FileOpsNoRecord, WithoutARecordOnlyTheTextTestAnswers) {
    EXPECT_EQ(get_absname(nullptr, "x.py"), nullptr);
    EXPECT_EQ(samefile(nullptr, "/p/m.py", "/p/m.pyc"), 1);
    EXPECT_EQ(samefile(nullptr, "/tmp", "/tmp/."), 1);
    EXPECT_EQ(samefile(nullptr, "/tmp/.", "/tmp"), 0);
}

// ---------------------------------------------------------------------------------------
// The path table.

// New reference, or a failed test.
PyObject *Check(PyObject *obj) {
    if (obj == nullptr) {
        PyErr_Print();
        ADD_FAILURE() << "Python call failed";
    }
    return obj;
}

PyObject *Compile(const char *source, const char *filename) {
    return Check(Py_CompileString(source, filename, Py_file_input));
}

// The code object and every code object nested in it, depth first (borrowed from `code`).
void AllCode(PyObject *code, std::vector<PyObject *> *out) {
    out->push_back(code);
    PyObject *consts = reinterpret_cast<PyCodeObject *>(code)->co_consts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); i++) {
        PyObject *item = PyTuple_GET_ITEM(consts, i);
        if (PyCode_Check(item)) {
            AllCode(item, out);
        }
    }
}

// Globals made by running `source` as a module body; new reference.
PyObject *RunModule(const char *source, const char *filename) {
    PyObject *code = Compile(source, filename);
    PyObject *globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject *result = Check(PyEval_EvalCode(code, globals, globals));
    Py_XDECREF(result);
    Py_DECREF(code);
    return globals;
}

// The code object of the function that `expr` names in `globals` (borrowed: the function
// keeps it), or null.
PyObject *CodeOf(PyObject *globals, const char *expr) {
    PyObject *fn = Check(PyRun_String(expr, Py_eval_input, globals, globals));
    if (fn == nullptr) {
        return nullptr;
    }
    PyObject *code = PyFunction_GetCode(fn);
    Py_DECREF(fn);
    return code;
}

class PathTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = create_file_ops_data();
        table_ = new tCOPathnameTable();
        InitCOPathnameTable(table_, data_);
    }
    void TearDown() override {
        ASSERT_FALSE(PyErr_Occurred());
        // The table of the process is never torn down; a test's table gives back what it holds.
        if (table_->filename_for_co != nullptr) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(table_->filename_for_co, &pos, &key, &value)) {
                Py_DECREF(static_cast<PyObject *>(PyLong_AsVoidPtr(key)));
            }
            Py_DECREF(table_->filename_for_co);
        }
        Py_XDECREF(table_->filestring);
        free(table_->entry_index.keys);
        free(table_->entry_index.entries);
        delete table_;
        destroy_file_ops_data(data_);
    }
    Py_ssize_t Entries() const {
        return table_->filename_for_co != nullptr ? PyDict_Size(table_->filename_for_co) : 0;
    }
    // Counted calls that find nothing.
    void CountedCalls(int n) {
        for (int i = 0; i < n; i++) {
            LookupCOPathname(table_, nullptr);
        }
    }
    std::string Name(PyObject *code) {
        const char *name = LookupCOPathname(table_, code);
        return name != nullptr ? name : "(none)";
    }

    tFileOpsData *data_ = nullptr;
    tCOPathnameTable *table_ = nullptr;
};

TEST(PyNamesEquiv, SameModuleNamesOnly) {
    struct Case {
        const char *a;
        const char *b;
        int expected;
    };
    const Case cases[] = {
        {"m.py", "m.pyc", 1},       {"m.pyc", "m.py", 1},   {"m.py", "m.pyo", 1},    {"m.py", "m.pyC", 1},
        {"abc", "abcc", 1},         {"abc", "abc", 1},      {"ab", "abc", 0},        {"ab", "ab", 0},
        {"abc.py", "abc.pyco", 0},  {"m.py", "m.pyw", 0},   {"m.py", "M.pyc", 0},    {"m.py", "m.PYO", 0},    {"/a/m.py", "/b/m.pyc", 0},
        {nullptr, "m.py", 0},       {"m.py", nullptr, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(py_names_equiv(c.a, c.b), c.expected)
            << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
    }
    EXPECT_STREQ(find_basename("/a/b\\c.py"), "c.py");
    EXPECT_STREQ(find_basename("c.py"), "c.py");
    EXPECT_STREQ(find_basename("dir/"), "");
}

TEST_F(PathTableTest, LookupBeforeRegistrationCountsTowardCollection) {
    PyObject *code = Compile("x = 1\n", "/t/m.py");
    EXPECT_EQ(LookupCOPathname(table_, code), nullptr);
    EXPECT_EQ(LookupCOPathname(table_, nullptr), nullptr);
    EXPECT_EQ(table_->collect_count, 2);
    EXPECT_EQ(table_->filename_for_co, nullptr);
    Py_DECREF(code);
}

TEST_F(PathTableTest, RegistrationCoversAllNestedCode) {
    PyObject *code = Compile(
        "def f():\n"
        "    def inner():\n"
        "        return lambda: 1\n"
        "    return inner\n"
        "class C:\n"
        "    def m(self):\n"
        "        return [x for x in ()]\n",
        "/t/m.py");
    std::vector<PyObject *> all;
    AllCode(code, &all);
    ASSERT_GE(all.size(), 6u);  // module, f, inner, lambda, C, m (and, before 3.12, the comprehension)

    EXPECT_EQ(RegisterCOPathname(table_, code, "/abs/m.py", Py_None, 0), 0);
    for (PyObject *each : all) {
        EXPECT_EQ(Name(each), "/abs/m.py") << PyUnicode_AsUTF8(reinterpret_cast<PyCodeObject *>(each)->co_name);
    }
    EXPECT_EQ(Entries(), static_cast<Py_ssize_t>(all.size()));
    // Each registration, nested ones included, is a counted call, and so is each lookup.
    EXPECT_EQ(table_->collect_count, 2 * static_cast<int32_t>(all.size()));
    Py_DECREF(code);
}

TEST_F(PathTableTest, OnlyAForcedRegistrationReplacesAndOneReferenceIsHeld) {
    PyObject *code = Compile("def f(): pass\n", "/t/m.py");
    Py_ssize_t before = Py_REFCNT(code);

    EXPECT_EQ(RegisterCOPathname(table_, code, "/first.py", Py_None, 0), 0);
    EXPECT_EQ(Py_REFCNT(code), before + 1);
    EXPECT_EQ(RegisterCOPathname(table_, code, "/second.py", Py_None, 0), 0);
    EXPECT_EQ(Name(code), "/first.py");

    EXPECT_EQ(RegisterCOPathname(table_, code, "/third.py", Py_None, 1), 0);
    EXPECT_EQ(Name(code), "/third.py");
    EXPECT_EQ(Py_REFCNT(code), before + 1);

    // A forced registration with the name it finds in the table itself: the old entry
    // goes, and the nested code still gets the name.
    EXPECT_EQ(RegisterCOPathname(table_, code, LookupCOPathname(table_, code), Py_None, 1), 0);
    std::vector<PyObject *> all;
    AllCode(code, &all);
    for (PyObject *each : all) {
        EXPECT_EQ(Name(each), "/third.py");
    }
    Py_DECREF(code);
}

TEST_F(PathTableTest, EveryFiveThousandthCallDropsCodeThatOnlyTheTableHolds) {
    // 250 entries that nothing else holds (more than two passes of 100), and live ones.
    const int kDead = 250;
    for (int i = 0; i < kDead; i++) {
        PyObject *code = Compile("x = 1\n", "/t/dead.py");
        ASSERT_EQ(RegisterCOPathname(table_, code, "/t/dead.py", Py_None, 0), 0);
        Py_DECREF(code);
    }
    PyObject *live = Compile("y = 2\n", "/t/live.py");
    ASSERT_EQ(RegisterCOPathname(table_, live, "/t/live.py", Py_None, 0), 0);
    // Forced twice: still collectable once nothing else holds it.
    PyObject *forced = Compile("z = 3\n", "/t/forced.py");
    ASSERT_EQ(RegisterCOPathname(table_, forced, "/t/a.py", Py_None, 1), 0);
    ASSERT_EQ(RegisterCOPathname(table_, forced, "/t/b.py", Py_None, 1), 0);
    PyObject *forcedRef = Check(PyWeakref_NewRef(forced, nullptr));
    Py_DECREF(forced);

    ASSERT_EQ(table_->collect_count, kDead + 3);
    CountedCalls(4999 - (kDead + 3));
    EXPECT_EQ(Entries(), kDead + 2);
    CountedCalls(1);
    EXPECT_EQ(Entries(), 1);
    EXPECT_EQ(table_->collect_count, 0);
    EXPECT_EQ(Name(live), "/t/live.py");
    EXPECT_EQ(PyWeakref_GetObject(forcedRef), Py_None);

    // The next collection comes 5000 calls later, and the live entry survives it.
    Py_DECREF(forcedRef);
    CountedCalls(5000);
    EXPECT_EQ(Name(live), "/t/live.py");
    Py_DECREF(live);
}

TEST_F(PathTableTest, EveryEntryIsFoundThroughGrowthAndCollection) {
    // Each code object under a name of its own; every other one stays alive.
    std::vector<PyObject *> live;
    std::vector<std::string> liveNames;
    auto registerBatch = [&](int first, int count) {
        for (int i = first; i < first + count; i++) {
            std::string name = "/t/" + std::to_string(i) + ".py";
            PyObject *code = Compile("x = 1\n", name.c_str());
            ASSERT_EQ(RegisterCOPathname(table_, code, name.c_str(), Py_None, 0), 0);
            if (i % 2 == 0) {
                live.push_back(code);
                liveNames.push_back(name);
            } else {
                Py_DECREF(code);
            }
        }
    };
    registerBatch(0, 2000);
    CountedCalls(5000 - table_->collect_count);
    EXPECT_EQ(Entries(), 1000);
    registerBatch(2000, 2000);
    ASSERT_EQ(live.size(), 2000u);
    for (size_t i = 0; i < live.size(); i++) {
        EXPECT_EQ(Name(live[i]), liveNames[i]);
    }
    CountedCalls(5000 - table_->collect_count);
    EXPECT_EQ(Entries(), 2000);
    for (size_t i = 0; i < live.size(); i++) {
        EXPECT_EQ(Name(live[i]), liveNames[i]);
        Py_DECREF(live[i]);
    }
}

TEST_F(PathTableTest, ModuleRegistrationWalksItsOwnFunctionsAndClasses) {
    // Classes nested nine deep: functions of the first eight levels are registered.
    std::string source =
        "import os\n"
        "from os.path import join\n"
        "import types\n"
        "def f(): pass\n"
        "class A:\n"
        "    def m(self): pass\n"
        "    @staticmethod\n"
        "    def s(): pass\n"
        "    other = join\n"
        "    class B:\n"
        "        def n(self): pass\n"
        "def _only_bound(self): pass\n"
        "bound = types.MethodType(_only_bound, A())\n"
        "del _only_bound\n";
    std::string indent;
    for (int level = 1; level <= 9; level++) {
        source += indent + "class L" + std::to_string(level) + ":\n";
        indent += "    ";
        source += indent + "def g(self): pass\n";
    }
    PyObject *globals = RunModule(source.c_str(), "/t/mod.py");
    ASSERT_NE(globals, nullptr);
    EXPECT_EQ(RegisterMatchingCodeValues(table_, "/abs/mod.py", globals, 0), 0);

    EXPECT_EQ(Name(CodeOf(globals, "f")), "/abs/mod.py");
    EXPECT_EQ(Name(CodeOf(globals, "A.m")), "/abs/mod.py");
    EXPECT_EQ(Name(CodeOf(globals, "A.B.n")), "/abs/mod.py");
    EXPECT_EQ(Name(CodeOf(globals, "bound.__func__")), "/abs/mod.py");
    EXPECT_EQ(Name(CodeOf(globals, "A.__dict__['s'].__func__")), "(none)");
    EXPECT_EQ(Name(CodeOf(globals, "join")), "(none)");  // another module's function
    EXPECT_EQ(Name(CodeOf(globals, "L1.L2.L3.L4.L5.L6.L7.L8.g")), "/abs/mod.py");
    EXPECT_EQ(Name(CodeOf(globals, "L1.L2.L3.L4.L5.L6.L7.L8.L9.g")), "(none)");

    // Not forced: a second walk keeps the names.
    EXPECT_EQ(RegisterMatchingCodeValues(table_, "/other.py", globals, 0), 0);
    EXPECT_EQ(Name(CodeOf(globals, "f")), "/abs/mod.py");
    // Not a dictionary: nothing.
    EXPECT_EQ(RegisterMatchingCodeValues(table_, "/other.py", Py_None, 0), 0);
    Py_DECREF(globals);
}

TEST_F(PathTableTest, ChosenNameKeepsItsLengthLimit) {
    struct Case {
        std::string coFilename;
        std::string expected;
    };
    std::string max = "/" + std::string(kMaxCodeFileName - 1, 'x');
    const Case cases[] = {
        {max, max},
        {max + "y", "<filename too long>"},
        {"/" + std::string(kMaxCodeFileName - 5, 'x') + ".pyc", "/" + std::string(kMaxCodeFileName - 5, 'x') + ".py"},
        {"<string>", "<string>"},
        {"/t/m.pyo", "/t/m.py"},
    };
    for (const Case &c : cases) {
        PyObject *name = PyUnicode_FromString(c.coFilename.c_str());
        // Compared as a flag: a failure message of 32000 characters helps nobody.
        EXPECT_TRUE(std::string(__tracer_get_relative_path(table_, nullptr, name)) == c.expected)
            << "length " << c.coFilename.size();
        Py_DECREF(name);
    }
}

TEST_F(PathTableTest, ModuleFileNameWhenTheCodeHasNone) {
    PyObject *globals = PyDict_New();
    EXPECT_STREQ(__tracer_get_relative_path(table_, globals, nullptr), "<string>");
    PyObject *file = PyUnicode_FromString("/t/m.pyc");
    PyDict_SetItemString(globals, "__file__", file);
    EXPECT_STREQ(__tracer_get_relative_path(table_, globals, nullptr), "/t/m.py");
    // A "__file__" that is not exactly a string is not read.
    PyDict_SetItemString(globals, "__file__", Py_None);
    EXPECT_STREQ(__tracer_get_relative_path(table_, globals, nullptr), "<string>");
    Py_DECREF(file);
    Py_DECREF(globals);
}

TEST_F(PathTableTest, ResolvingRegistersUnderTheAbsoluteName) {
    PyObject *pseudo = PyUnicode_FromString("<string>");
    PyObject *code = Compile("def f(): pass\n", "<string>");
    EXPECT_EQ(__resolve_module_full_path(table_, nullptr, pseudo, code), nullptr);
    EXPECT_EQ(Entries(), 0);

    PyObject *filename = PyUnicode_FromString("/t/m.py");
    EXPECT_EQ(RegisterCOPathname(table_, code, "/old.py", Py_None, 0), 0);
    const char *full = __resolve_module_full_path(table_, nullptr, filename, code);
    ASSERT_NE(full, nullptr);
    EXPECT_STREQ(full, "/t/m.py");
    // With a code object the registration is forced.
    EXPECT_EQ(Name(code), "/t/m.py");
    // The answer belongs to the absolute-name cache, not to the table's buffer.
    EXPECT_EQ(full, get_absname(data_, "/t/m.py"));

    PyObject *globals = RunModule("def g(): pass\n", "/t/n.py");
    PyObject *file = PyUnicode_FromString("/t/n.py");
    PyDict_SetItemString(globals, "__file__", file);
    EXPECT_STREQ(__resolve_module_full_path(table_, globals, nullptr, nullptr), "/t/n.py");
    EXPECT_EQ(Name(CodeOf(globals, "g")), "/t/n.py");

    Py_DECREF(file);
    Py_DECREF(globals);
    Py_DECREF(filename);
    Py_DECREF(code);
    Py_DECREF(pseudo);
}

TEST_F(PathTableTest, FullPathOfSomethingElseThanAFrame) {
    EXPECT_STREQ(__tracer_get_full_path(table_, Py_None), "<cframe>");
}

TEST_F(PathTableTest, InitEmptiesTheTableWithoutReleasingIt) {
    PyObject *code = Compile("x = 1\n", "/t/m.py");
    ASSERT_EQ(RegisterCOPathname(table_, code, "/t/m.py", Py_None, 0), 0);
    Py_ssize_t held = Py_REFCNT(code);
    PyObject *oldDict = table_->filename_for_co;
    PyObject *oldFilestring = table_->filestring;

    InitCOPathnameTable(table_, data_);
    EXPECT_EQ(Name(code), "(none)");
    EXPECT_EQ(Py_REFCNT(code), held);
    EXPECT_EQ(table_->collect_count, 1);

    // What the earlier table held is the test's to give back here.
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(oldDict, &pos, &key, &value)) {
        Py_DECREF(static_cast<PyObject *>(PyLong_AsVoidPtr(key)));
    }
    Py_DECREF(oldDict);
    Py_DECREF(oldFilestring);
    Py_DECREF(code);
}

TEST(ContainingClass, FindsOnlyPlainMethodsOfModuleLevelClasses) {
    PyObject *globals = RunModule(
        "class A:\n"
        "    def m(self): pass\n"
        "    @staticmethod\n"
        "    def s(): pass\n"
        "    class B:\n"
        "        def n(self): pass\n"
        "def f(): pass\n",
        "/t/c.py");
    ASSERT_NE(globals, nullptr);
    PyObject *a = PyDict_GetItemString(globals, "A");

    PyObject *found = GetContainingClass(CodeOf(globals, "A.m"), globals);
    EXPECT_EQ(found, a);
    EXPECT_STREQ(GetPyClassName(found), "A");
    Py_XDECREF(found);

    for (const char *expr : {"A.s", "A.B.n", "f"}) {
        found = GetContainingClass(CodeOf(globals, expr), globals);
        EXPECT_EQ(found, Py_None) << expr;
        Py_XDECREF(found);
    }
    found = GetContainingClass(CodeOf(globals, "f"), Py_None);
    EXPECT_EQ(found, Py_None);
    Py_XDECREF(found);

    EXPECT_EQ(GetPyClassName(globals), nullptr);
    EXPECT_STREQ(GetPyClassName(reinterpret_cast<PyObject *>(&PyLong_Type)), "int");
    Py_DECREF(globals);
}

}  // namespace
