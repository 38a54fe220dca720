// Tests of the POSIX input wait on real pipes and socket pairs, of the stream made on the
// debuggee's descriptor, and of the descriptor array built from the debugger's socket list.
//
// Waits that must block run on a thread of their own; the test knows the thread is blocked
// in select when the kernel reports it inside that system call (/proc/self/task/N/syscall),
// so input and signals are delivered while the wait is known to block, without sleeping.

#include "ioops.h"
#include "pycompat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class PythonEnvironment : public ::testing::Environment {
public:
    // No signal handlers of the interpreter: the tests install their own.
    void SetUp() override { Py_InitializeEx(0); }
    void TearDown() override { Py_Finalize(); }
};

::testing::Environment *const gPythonEnvironment = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

int CountOpenDescriptors() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            count++;
    }
    closedir(dir);
    return count;
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

void WriteByte(int fd) { ASSERT_EQ(1, write(fd, "x", 1)); }

// Descriptors made for one test, closed at its end.
class Descriptors {
public:
    Descriptors() = default;
    Descriptors(const Descriptors &) = delete;
    Descriptors &operator=(const Descriptors &) = delete;
    ~Descriptors() {
        for (FILE *fp : streams_)
            fclose(fp);
        for (int fd : fds_)
            close(fd);
    }

    // A pipe: [0] the read end, [1] the write end.
    std::vector<int> Pipe() {
        int ends[2];
        EXPECT_EQ(0, pipe(ends));
        fds_.push_back(ends[0]);
        fds_.push_back(ends[1]);
        return {ends[0], ends[1]};
    }

    // A connected socket pair: [0] the debugger's end, [1] the peer's.
    std::vector<int> SocketPair() {
        int ends[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
        fds_.push_back(ends[0]);
        fds_.push_back(ends[1]);
        return {ends[0], ends[1]};
    }

    // A copy of `fd` at the descriptor number `at`, which must be free.
    int CopyAt(int fd, int at) {
        EXPECT_FALSE(IsOpen(at)) << "descriptor " << at << " is in use";
        int copy = dup2(fd, at);
        EXPECT_EQ(at, copy) << strerror(errno);
        fds_.push_back(copy);
        return copy;
    }

    // A stream reading the descriptor, which it takes over.
    FILE *Stream(int fd) {
        FILE *fp = fdopen(fd, "r");
        EXPECT_NE(nullptr, fp);
        if (fp != nullptr && Forget(fd))
            streams_.push_back(fp);
        return fp;
    }

    void Close(int fd) {
        if (Forget(fd))
            close(fd);
    }

private:
    bool Forget(int fd) {
        for (size_t i = 0; i < fds_.size(); i++) {
            if (fds_[i] == fd) {
                fds_.erase(fds_.begin() + static_cast<ptrdiff_t>(i));
                return true;
            }
        }
        ADD_FAILURE() << "unknown descriptor " << fd;
        return false;
    }

    std::vector<int> fds_;
    std::vector<FILE *> streams_;
};

// Descriptors at and beyond FD_SETSIZE need a limit above it.
bool AllowDescriptorsBeyondSetSize() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    const rlim_t wanted = FD_SETSIZE + 64;
    if (limit.rlim_cur >= wanted)
        return true;
    if (limit.rlim_max < wanted)
        return false;
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// ---------------------------------------------------------------------------------------
// A wait on a thread of its own, and whether it is blocked in select.

// The system call a thread is blocked in, as the kernel reports it; "running" while it runs,
// empty when the kernel does not tell.
std::string CurrentSyscall(long tid) {
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "";
    char text[256];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return "";
    text[n] = '\0';
    std::string first(text, strcspn(text, " \n"));
    return first;
}

bool IsSelectSyscall(const std::string &name) {
    // The C library's select may be made with either system call.
#ifdef SYS_select
    if (name == std::to_string(SYS_select))
        return true;
#endif
    return name == std::to_string(SYS_pselect6);
}

// `wake_fd` (the stream's writer, or -1) ends a wait that a failed test leaves blocked.
class BlockingWait {
public:
    BlockingWait(FILE *fp, std::vector<int> fds, size_t len, int wake_fd) : fds_(std::move(fds)), wake_fd_(wake_fd) {
        thread_ = std::thread([this, fp, len] {
            tid_.store(syscall(SYS_gettid));
            errno = EAGAIN;
            tWaitOnStdinResult result = WaitOnStdin(fp, fds_.data(), len);
            errno_after_ = errno;
            result_ = result;
            done_.store(true);
        });
    }
    ~BlockingWait() {
        if (!thread_.joinable())
            return;
        if (!done_.load() && wake_fd_ >= 0)
            (void)!write(wake_fd_, "x", 1);
        thread_.join();
    }

    // True once the thread is inside select; false when the wait has ended first or the
    // kernel does not report it within a generous deadline (a hang, not a timing guess).
    ::testing::AssertionResult BlockedInSelect() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (tid_.load() == 0)
            sched_yield();
        std::string last;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done_.load())
                return ::testing::AssertionFailure() << "the wait ended with " << result_;
            last = CurrentSyscall(tid_.load());
            if (last.empty())
                return ::testing::AssertionFailure() << "/proc does not report the waiting thread's system call";
            if (IsSelectSyscall(last))
                return ::testing::AssertionSuccess();
            sched_yield();
        }
        return ::testing::AssertionFailure() << "the thread never blocked in select; last seen: " << last;
    }

    bool Done() const { return done_.load(); }
    pthread_t Handle() { return thread_.native_handle(); }

    tWaitOnStdinResult Join(int *errno_after = nullptr) {
        thread_.join();
        if (errno_after != nullptr)
            *errno_after = errno_after_;
        return result_;
    }

private:
    std::vector<int> fds_;
    int wake_fd_;
    std::thread thread_;
    std::atomic<long> tid_{0};
    std::atomic<bool> done_{false};
    tWaitOnStdinResult result_ = kWaitWaiting;
    int errno_after_ = 0;
};

bool ProcReportsSyscalls() { return !CurrentSyscall(syscall(SYS_gettid)).empty(); }

// ---------------------------------------------------------------------------------------
// Answers of waits that end at once: the readiness of every descriptor is set up first.

enum class StreamKind {
    Readable,
    Idle,
    AtEnd,              // its writer has closed: readable, read answers the end of the file
    ReadableAboveAll,   // readable, at a descriptor above every socket's
    ReadableAtSetSize,  // readable, at descriptor FD_SETSIZE
    NoDescriptor,       // a memory stream: fileno answers -1
};

enum class SocketKind {
    Readable,
    Idle,
    AtEnd,                // its peer has closed
    Negative,             // -1 in the array: no descriptor
    Closed,               // a descriptor number that is not open
    ReadableBelowSetSize, // readable, at FD_SETSIZE - 1, the highest a set can hold
    ReadableAtSetSize,    // readable, at FD_SETSIZE
    ReadableBeyondSetSize,
};

struct ImmediateCase {
    const char *name;
    StreamKind stream;
    std::vector<SocketKind> sockets;
    size_t len;  // elements watched; kAll for every one
    tWaitOnStdinResult expected;
};

constexpr size_t kAll = static_cast<size_t>(-1);

const ImmediateCase kImmediateCases[] = {
    {"stream readable alone", StreamKind::Readable, {}, 0, kWaitStdinInput},
    {"stream wins a tie with a socket", StreamKind::Readable, {SocketKind::Readable}, kAll, kWaitStdinInput},
    {"stream at end of file", StreamKind::AtEnd, {SocketKind::Idle}, kAll, kWaitStdinInput},
    {"socket readable, stream idle", StreamKind::Idle, {SocketKind::Idle, SocketKind::Readable}, kAll, kWaitDbgInput},
    {"socket whose peer closed", StreamKind::Idle, {SocketKind::AtEnd}, kAll, kWaitDbgInput},
    {"negative elements skipped", StreamKind::Idle,
     {SocketKind::Negative, SocketKind::Readable, SocketKind::Negative}, kAll, kWaitDbgInput},
    {"only negative elements", StreamKind::Readable, {SocketKind::Negative, SocketKind::Negative}, kAll,
     kWaitStdinInput},
    {"stream above every socket", StreamKind::ReadableAboveAll, {SocketKind::Idle, SocketKind::Idle}, kAll,
     kWaitStdinInput},
    {"highest descriptor a set holds", StreamKind::Idle, {SocketKind::Idle, SocketKind::ReadableBelowSetSize},
     kAll, kWaitDbgInput},
    {"descriptor not open", StreamKind::Readable, {SocketKind::Closed}, kAll, kWaitFailed},
    {"stream without descriptor", StreamKind::NoDescriptor, {SocketKind::Readable}, kAll, kWaitFailed},
};

// A descriptor set cannot hold these: the wait is refused rather than written past the set,
// though every descriptor named is readable.
const ImmediateCase kBeyondSetCases[] = {
    {"stream at the set's size", StreamKind::ReadableAtSetSize, {SocketKind::Idle}, kAll, kWaitFailed},
    {"socket at the set's size", StreamKind::Readable, {SocketKind::ReadableAtSetSize}, kAll, kWaitFailed},
    {"socket beyond the set", StreamKind::Idle, {SocketKind::Idle, SocketKind::ReadableBeyondSetSize}, kAll,
     kWaitFailed},
};

void RunImmediateCase(const ImmediateCase &c) {
    SCOPED_TRACE(c.name);
    Descriptors d;
    static char memory[] = "buffered";
    FILE *fp;
    int wake_fd = -1;  // the stream's writer, while open
    if (c.stream == StreamKind::NoDescriptor) {
        fp = fmemopen(memory, sizeof memory, "r");
        ASSERT_NE(nullptr, fp);
        ASSERT_EQ(-1, fileno(fp));
    } else {
        std::vector<int> p = d.Pipe();
        int read_end = p[0];
        if (c.stream == StreamKind::ReadableAboveAll)
            read_end = d.CopyAt(p[0], 900);
        else if (c.stream == StreamKind::ReadableAtSetSize)
            read_end = d.CopyAt(p[0], FD_SETSIZE);
        if (c.stream == StreamKind::AtEnd)
            d.Close(p[1]);
        else
            wake_fd = p[1];
        if (c.stream != StreamKind::Idle && c.stream != StreamKind::AtEnd)
            WriteByte(p[1]);
        fp = d.Stream(read_end);
    }

    std::vector<int> fds;
    for (SocketKind kind : c.sockets) {
        if (kind == SocketKind::Negative) {
            fds.push_back(-1);
            continue;
        }
        std::vector<int> s = d.SocketPair();
        int fd = s[0];
        switch (kind) {
        case SocketKind::Readable:
            WriteByte(s[1]);
            break;
        case SocketKind::AtEnd:
            d.Close(s[1]);
            break;
        case SocketKind::Closed:
            // A number far above the lowest free one, which the test's own reads of /proc
            // would take while the wait runs.
            fd = d.CopyAt(s[0], 800);
            d.Close(fd);
            ASSERT_FALSE(IsOpen(fd));
            break;
        case SocketKind::ReadableBelowSetSize:
            fd = d.CopyAt(s[0], FD_SETSIZE - 1);
            WriteByte(s[1]);
            break;
        case SocketKind::ReadableAtSetSize:
            fd = d.CopyAt(s[0], FD_SETSIZE);
            WriteByte(s[1]);
            break;
        case SocketKind::ReadableBeyondSetSize:
            fd = d.CopyAt(s[0], FD_SETSIZE + 40);
            WriteByte(s[1]);
            break;
        default:
            break;
        }
        fds.push_back(fd);
    }
    if (fds.empty())
        fds.push_back(-1);  // as the array of an empty list
    size_t len = c.len == kAll ? c.sockets.size() : c.len;

    if (c.stream == StreamKind::NoDescriptor || !ProcReportsSyscalls()) {
        EXPECT_EQ(c.expected, WaitOnStdin(fp, fds.data(), len));
        if (c.stream == StreamKind::NoDescriptor)
            fclose(fp);
        return;
    }
    // Every answer here is due at once: a wait that blocks has missed a readable descriptor,
    // and is ended through the stream so that the test goes on.
    BlockingWait wait(fp, fds, len, wake_fd);
    if (wait.BlockedInSelect()) {
        ADD_FAILURE() << "the wait blocked";
        WriteByte(wake_fd);
    }
    EXPECT_EQ(c.expected, wait.Join());
}

TEST(WaitOnStdinTest, AnswersFromTheReadinessOfStreamAndSockets) {
    for (const ImmediateCase &c : kImmediateCases)
        RunImmediateCase(c);
}

TEST(WaitOnStdinTest, RefusesDescriptorsBeyondTheSet) {
    if (!AllowDescriptorsBeyondSetSize())
        GTEST_SKIP() << "the descriptor limit cannot be raised beyond FD_SETSIZE";
    for (const ImmediateCase &c : kBeyondSetCases)
        RunImmediateCase(c);
}

TEST(GetFileBufferCountTest, CannotTellForAnyStream) {
    Descriptors d;
    std::vector<int> p = d.Pipe();
    WriteByte(p[1]);
    WriteByte(p[1]);
    FILE *pipe_stream = d.Stream(p[0]);
    ASSERT_EQ('x', fgetc(pipe_stream));  // the second byte now sits in the stream's buffer

    static char memory[] = "0123456789";
    FILE *memory_stream = fmemopen(memory, sizeof memory, "r");
    ASSERT_NE(nullptr, memory_stream);
    ASSERT_EQ('0', fgetc(memory_stream));

    FILE *empty_stream = d.Stream(d.Pipe()[0]);
    for (FILE *fp : {pipe_stream, memory_stream, empty_stream, stdin})
        EXPECT_EQ(-1, GetFileBufferCount(fp));
    fclose(memory_stream);
}

// ---------------------------------------------------------------------------------------
// Waits that block: input or a signal arrives while the waiting thread is inside select.

std::atomic<int> gSignalsHandled{0};

void CountSignal(int) { gSignalsHandled.fetch_add(1); }

TEST(WaitOnStdinTest, SocketInputEndsAWaitInProgress) {
    if (!ProcReportsSyscalls())
        GTEST_SKIP() << "/proc does not report system calls here";
    Descriptors d;
    std::vector<int> p = d.Pipe();
    FILE *fp = d.Stream(p[0]);
    std::vector<int> s = d.SocketPair();
    BlockingWait wait(fp, {-1, s[0]}, 2, p[1]);
    ASSERT_TRUE(wait.BlockedInSelect());
    WriteByte(s[1]);
    EXPECT_EQ(kWaitDbgInput, wait.Join());
}

TEST(WaitOnStdinTest, ElementsBeyondLenAreNotWatched) {
    if (!ProcReportsSyscalls())
        GTEST_SKIP() << "/proc does not report system calls here";
    // A readable socket outside the watched elements must not end the wait: with len 0 the
    // stream alone is watched.
    for (size_t len : {static_cast<size_t>(0), static_cast<size_t>(1)}) {
        SCOPED_TRACE(len);
        Descriptors d;
        std::vector<int> p = d.Pipe();
        FILE *fp = d.Stream(p[0]);
        std::vector<int> idle = d.SocketPair();
        std::vector<int> readable = d.SocketPair();
        WriteByte(readable[1]);
        std::vector<int> fds = len == 0 ? std::vector<int>{readable[0]} : std::vector<int>{idle[0], readable[0]};
        BlockingWait wait(fp, fds, len, p[1]);
        ASSERT_TRUE(wait.BlockedInSelect());
        WriteByte(p[1]);
        EXPECT_EQ(kWaitStdinInput, wait.Join());
    }
}

TEST(WaitOnStdinTest, SignalDoesNotEndTheWaitAndErrnoIsCleared) {
    if (!ProcReportsSyscalls())
        GTEST_SKIP() << "/proc does not report system calls here";
    struct Handler {
        struct sigaction previous;
        Handler() {
            struct sigaction action;
            memset(&action, 0, sizeof action);
            action.sa_handler = CountSignal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = 0;  // no SA_RESTART: the interrupted select fails with EINTR
            EXPECT_EQ(0, sigaction(SIGUSR1, &action, &previous));
        }
        ~Handler() { sigaction(SIGUSR1, &previous, nullptr); }
    } handler;
    gSignalsHandled.store(0);

    Descriptors d;
    std::vector<int> p = d.Pipe();
    FILE *fp = d.Stream(p[0]);
    std::vector<int> s = d.SocketPair();
    {
        BlockingWait wait(fp, {s[0]}, 1, p[1]);
        for (int round = 1; round <= 2; round++) {
            ASSERT_TRUE(wait.BlockedInSelect()) << "before signal " << round;
            ASSERT_EQ(0, pthread_kill(wait.Handle(), SIGUSR1));
            // The handler runs on the waiting thread once it has left select.
            while (gSignalsHandled.load() < round && !wait.Done())
                sched_yield();
        }
        // Blocked again after the last interruption: the wait went on.
        ASSERT_TRUE(wait.BlockedInSelect()) << "after the signals";
        WriteByte(s[1]);
        int errno_after = -1;
        EXPECT_EQ(kWaitDbgInput, wait.Join(&errno_after));
        EXPECT_EQ(0, errno_after);
    }
    EXPECT_EQ(2, gSignalsHandled.load());
}

// ---------------------------------------------------------------------------------------
// The stream made on the debuggee's descriptor in the Python 3 builds.

TEST(WaitStreamTest, NeitherClosesNorLeaksTheDebuggeesDescriptor) {
    Descriptors d;
    std::vector<int> p = d.Pipe();
    int before = CountOpenDescriptors();
    ASSERT_GT(before, 0);

    FILE *fp = OpenWaitStream(p[0]);
    ASSERT_NE(nullptr, fp);
    EXPECT_NE(p[0], fileno(fp));
    WriteByte(p[1]);
    int no_sockets = -1;
    EXPECT_EQ(kWaitStdinInput, WaitOnStdin(fp, &no_sockets, 0));
    CloseWaitStream(fp);

    EXPECT_EQ(before, CountOpenDescriptors());
    ASSERT_TRUE(IsOpen(p[0]));
    char byte = 0;
    EXPECT_EQ(1, read(p[0], &byte, 1));  // the wait consumed nothing
    EXPECT_EQ('x', byte);
}

TEST(WaitStreamTest, NoStreamForDescriptorsItCannotRead) {
    Descriptors d;
    std::vector<int> p = d.Pipe();
    int closed = dup(p[0]);
    close(closed);
    int before = CountOpenDescriptors();
    for (int fd : {p[1] /* write-only */, closed, -5}) {
        SCOPED_TRACE(fd);
        EXPECT_EQ(nullptr, OpenWaitStream(fd));
        EXPECT_EQ(before, CountOpenDescriptors());
    }
    EXPECT_TRUE(IsOpen(p[1]));
}

// ---------------------------------------------------------------------------------------
// The descriptor array, built by calling the list items' fileno().

class CreateFDArrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        globals_ = PyDict_New();
        ASSERT_NE(nullptr, globals_);
        PyDict_SetItemString(globals_, "__builtins__", PyEval_GetBuiltins());
        PyObject *done = PyRun_String(R"(
class Sock(object):
    def __init__(self, fd):
        self.fd = fd
    def fileno(self):
        return self.fd

class Raises(object):
    def fileno(self):
        raise KeyError('no descriptor')

class Clears(object):
    # Empties the list it is in, then answers.
    def __init__(self, lst, fd):
        self.lst, self.fd = lst, fd
    def fileno(self):
        del self.lst[:]
        return self.fd

def self_clearing(fd, *rest):
    lst = []
    lst.append(Clears(lst, fd))
    lst.extend(rest)
    return lst

class SubList(list):
    pass
)",
                                      Py_file_input, globals_, globals_);
        ASSERT_NE(nullptr, done) << Error();
        Py_DECREF(done);
    }
    void TearDown() override {
        PyErr_Clear();
        Py_XDECREF(globals_);
    }

    // New reference to the value of a Python expression over the fixture's classes.
    PyObject *Eval(const char *expression) {
        PyObject *value = PyRun_String(expression, Py_eval_input, globals_, globals_);
        EXPECT_NE(nullptr, value) << expression << ": " << Error();
        return value;
    }

    std::string Error() {
        if (!PyErr_Occurred())
            return "no error";
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *text = PyObject_Repr(value != nullptr ? value : type);
        const char *utf8 = text != nullptr ? mv_text_as_utf8(text) : nullptr;
        std::string s = utf8 != nullptr ? utf8 : "?";
        Py_XDECREF(text);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return s;
    }

    PyObject *globals_ = nullptr;
};

TEST_F(CreateFDArrayTest, OneDescriptorPerItemInListOrder) {
    struct {
        const char *list;
        std::vector<int> expected;
    } cases[] = {
        {"[Sock(5), Sock(-1), Sock(70000), Sock(3)]", {5, -1, 70000, 3}},
        {"[]", {-1}},
        // The list empties itself during the first fileno(): the items it no longer has
        // count as no descriptor, and nothing past its end is read.
        {"self_clearing(8, Sock(4), Sock(6))", {8, -1, -1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        PyObject *list = Eval(c.list);
        ASSERT_NE(nullptr, list);
        // Every fileno() answer is released: the answers' counts are as they were. The items
        // are held here, as the list may drop them.
        std::vector<PyObject *> items, answers;
        std::vector<Py_ssize_t> answer_counts;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
            PyObject *item = PyList_GET_ITEM(list, i);
            Py_INCREF(item);
            items.push_back(item);
            PyObject *answer = PyObject_GetAttrString(item, "fd");
            ASSERT_NE(nullptr, answer);
            answers.push_back(answer);
            answer_counts.push_back(Py_REFCNT(answer));
        }

        tFDArray fd_array = CreateFDArray(list);
        ASSERT_TRUE(fd_array) << Error();
        for (size_t i = 0; i < c.expected.size(); i++)
            EXPECT_EQ(c.expected[i], fd_array[i]) << "element " << i;
        for (size_t i = 0; i < answers.size(); i++) {
            EXPECT_EQ(answer_counts[i], Py_REFCNT(answers[i])) << "answer of item " << i;
            Py_DECREF(answers[i]);
            Py_DECREF(items[i]);
        }
        Py_DECREF(list);
    }
}

TEST_F(CreateFDArrayTest, FailuresRaiseAndReleaseWhatWasTaken) {
    struct {
        const char *list;
        PyObject *expected_error;
    } cases[] = {
        {"SubList([Sock(3)])", PyExc_SystemError},  // only the list type itself passes
        {"[Sock(3), Raises()]", PyExc_KeyError},
        {"[Sock(3), Sock(answer)]", PyExc_TypeError},  // a fileno() that answers no integer
    };
    PyObject *answer = Eval("object()");
    ASSERT_NE(nullptr, answer);
    PyDict_SetItemString(globals_, "answer", answer);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        PyObject *list = Eval(c.list);
        ASSERT_NE(nullptr, list);
        Py_ssize_t answer_count = Py_REFCNT(answer);
        Py_ssize_t list_count = Py_REFCNT(list);

        tFDArray fd_array = CreateFDArray(list);
        EXPECT_FALSE(fd_array);
        ASSERT_NE(nullptr, PyErr_Occurred());
        EXPECT_TRUE(PyErr_ExceptionMatches(c.expected_error)) << Error();
        PyErr_Clear();
        EXPECT_EQ(answer_count, Py_REFCNT(answer));  // the unusable answer was released
        EXPECT_EQ(list_count, Py_REFCNT(list));
        Py_DECREF(list);
    }
    Py_DECREF(answer);
}

}  // namespace
