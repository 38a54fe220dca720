// Tests of the Windows input wait under Wine: the reader thread on a stream of the C
// run-time (a pipe), the socket poll on real Winsock sockets on the loopback address, the
// count of buffered input, the stream made on a descriptor (Python 3 builds), and the
// platform halves of the two user functions.
//
// The reader thread's slot is process-wide: every test leaves it empty, ending the thread
// it started by giving its pipe input or its end.

#include "ioops.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <thread>
#include <vector>

#ifdef _UCRT
extern "C" errno_t __cdecl _get_stream_buffer_pointers(FILE *stream, char ***base, char ***ptr, int **count);
#endif

namespace {

class WinsockEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }
};

::testing::Environment *const gWinsock = ::testing::AddGlobalTestEnvironment(new WinsockEnvironment);

HANDLE WaiterThread() {
    return static_cast<HANDLE>(gStdinWaiterThread);
}

bool WaiterRunning() {
    return gStdinWaiterThread != nullptr && WaitForSingleObject(WaiterThread(), 0) == WAIT_TIMEOUT;
}

// A connected pair of loopback TCP sockets: [0] the debugger's end, [1] the peer's.
struct SocketPair {
    SOCKET ends[2] = {INVALID_SOCKET, INVALID_SOCKET};

    SocketPair() {
        SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof(address);
        if (listener == INVALID_SOCKET || bind(listener, (sockaddr *)&address, sizeof(address)) != 0 ||
            listen(listener, 1) != 0 || getsockname(listener, (sockaddr *)&address, &length) != 0) {
            ADD_FAILURE() << "no listening socket: " << WSAGetLastError();
            closesocket(listener);
            return;
        }
        ends[1] = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (connect(ends[1], (sockaddr *)&address, sizeof(address)) != 0)
            ADD_FAILURE() << "connect: " << WSAGetLastError();
        ends[0] = accept(listener, nullptr, nullptr);
        if (ends[0] == INVALID_SOCKET)
            ADD_FAILURE() << "accept: " << WSAGetLastError();
        closesocket(listener);
    }
    ~SocketPair() {
        closesocket(ends[0]);
        closesocket(ends[1]);
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;

    int fd() const { return static_cast<int>(ends[0]); }
    // One byte from the peer, returning once the debugger's end reports it readable (the
    // loopback may hand it over a moment after send returns).
    void Send() {
        ASSERT_EQ(send(ends[1], "!", 1, 0), 1);
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(ends[0], &readable);
        timeval patience = {60, 0};
        ASSERT_EQ(select(1, &readable, nullptr, nullptr, &patience), 1);
    }
    void Drain() {
        char c;
        ASSERT_EQ(recv(ends[0], &c, 1, 0), 1);
    }
};

// A pipe whose read end is a stream of the C run-time, as the interpreter's stdin would be.
class PipeStream {
public:
    // The text mode of a stream of the C run-time is its descriptor's.
    explicit PipeStream(int fd_mode = _O_BINARY) {
        int fds[2];
        if (_pipe(fds, 4096, fd_mode) != 0) {
            ADD_FAILURE() << "no pipe";
            return;
        }
        read_fd_ = fds[0];
        write_fd_ = fds[1];
        fp_ = _fdopen(read_fd_, fd_mode == _O_BINARY ? "rb" : "r");
        if (fp_ == nullptr)
            ADD_FAILURE() << "no stream";
    }
    ~PipeStream() {
        CloseWriteEnd();
        if (fp_ != nullptr)
            fclose(fp_);
    }
    PipeStream(const PipeStream &) = delete;
    PipeStream &operator=(const PipeStream &) = delete;

    FILE *fp() const { return fp_; }
    int read_fd() const { return read_fd_; }
    void Write(const std::string &text) {
        ASSERT_EQ(_write(write_fd_, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
    }
    void CloseWriteEnd() {
        if (write_fd_ >= 0)
            _close(write_fd_);
        write_fd_ = -1;
    }

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    FILE *fp_ = nullptr;
};

class WaitTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(gStdinWaiterThread, nullptr) << "a reader thread left by another test"; }
    void TearDown() override {
        // A thread still reading its pipe is ended by the end of that pipe, and collected by
        // a wait.
        if (gStdinWaiterThread != nullptr && leftover_ != nullptr) {
            leftover_->CloseWriteEnd();
            int none = -1;
            EXPECT_EQ(WaitOnStdin(leftover_->fp(), &none, 0), kWaitStdinInput);
        }
        EXPECT_EQ(gStdinWaiterThread, nullptr);
    }
    // The stream whose end collects a thread this test leaves running.
    PipeStream *leftover_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// The wait.

TEST_F(WaitTest, StreamInputEndsTheWaitAndIsReadAfterwards) {
    PipeStream stdin_pipe;
    SocketPair debugger;
    int fds[] = {debugger.fd()};
    tWaitOnStdinResult result = kWaitFailed;
    std::thread waiter([&] { result = WaitOnStdin(stdin_pipe.fp(), fds, 1); });
    stdin_pipe.Write("x");
    waiter.join();
    EXPECT_EQ(result, kWaitStdinInput);
    EXPECT_EQ(gStdinWaiterThread, nullptr);
    // The thread's character is back in the stream: counted as buffered, read first.
    EXPECT_GE(GetFileBufferCount(stdin_pipe.fp()), 1);
    EXPECT_EQ(getc(stdin_pipe.fp()), 'x');
    EXPECT_EQ(GetFileBufferCount(stdin_pipe.fp()), 0);
}

TEST_F(WaitTest, SocketInputEndsTheWaitAndTheThreadServesTheNext) {
    PipeStream stdin_pipe;
    leftover_ = &stdin_pipe;
    SocketPair debugger;
    debugger.Send();
    int fds[] = {-1, debugger.fd()};
    EXPECT_EQ(WaitOnStdin(stdin_pipe.fp(), fds, 2), kWaitDbgInput);
    // The reader thread still waits on the stream, and the next wait takes it up.
    ASSERT_TRUE(WaiterRunning());
    void *thread = gStdinWaiterThread;
    EXPECT_EQ(WaitOnStdin(stdin_pipe.fp(), fds, 2), kWaitDbgInput);
    EXPECT_EQ(gStdinWaiterThread, thread);
    // Stream input then ends the same thread's wait.
    debugger.Drain();
    tWaitOnStdinResult result = kWaitFailed;
    std::thread waiter([&] { result = WaitOnStdin(stdin_pipe.fp(), fds, 2); });
    stdin_pipe.Write("y");
    waiter.join();
    EXPECT_EQ(result, kWaitStdinInput);
    EXPECT_EQ(gStdinWaiterThread, nullptr);
    EXPECT_EQ(getc(stdin_pipe.fp()), 'y');
}

TEST_F(WaitTest, ThreadEndedBetweenWaitsIsCollected) {
    PipeStream stdin_pipe;
    SocketPair debugger;
    debugger.Send();
    int fds[] = {debugger.fd()};
    EXPECT_EQ(WaitOnStdin(stdin_pipe.fp(), fds, 1), kWaitDbgInput);
    ASSERT_TRUE(WaiterRunning());
    // Input comes while nobody waits: the thread reads it, pushes it back and ends.
    stdin_pipe.Write("z");
    ASSERT_EQ(WaitForSingleObject(WaiterThread(), INFINITE), WAIT_OBJECT_0);
    // The next wait collects it and starts a new thread, which finds the character at once.
    debugger.Drain();
    EXPECT_EQ(WaitOnStdin(stdin_pipe.fp(), fds, 1), kWaitStdinInput);
    EXPECT_EQ(gStdinWaiterThread, nullptr);
    EXPECT_GE(GetFileBufferCount(stdin_pipe.fp()), 1);
    EXPECT_EQ(getc(stdin_pipe.fp()), 'z');
}

TEST_F(WaitTest, EndOfFileEndsTheWait) {
    PipeStream stdin_pipe;
    int fds[] = {-1};
    tWaitOnStdinResult result = kWaitFailed;
    std::thread waiter([&] { result = WaitOnStdin(stdin_pipe.fp(), fds, 0); });
    stdin_pipe.CloseWriteEnd();
    waiter.join();
    // An empty list: the stream alone is watched (the poll has no socket to give select).
    EXPECT_EQ(result, kWaitStdinInput);
    EXPECT_EQ(getc(stdin_pipe.fp()), EOF);
}

TEST_F(WaitTest, TextModeStream) {
    // The interpreter's standard input is a text stream: after a wait it reads what it
    // would have read without one.
    std::string read[2];
    for (int waited = 0; waited < 2; waited++) {
        PipeStream stdin_pipe(_O_TEXT);
        stdin_pipe.Write("a\r\nb\r\n");
        stdin_pipe.CloseWriteEnd();
        int fds[] = {-1};
        if (waited) {
            EXPECT_EQ(WaitOnStdin(stdin_pipe.fp(), fds, 1), kWaitStdinInput);
        }
        for (int c; (c = getc(stdin_pipe.fp())) != EOF;)
            read[waited] += static_cast<char>(c);
    }
    EXPECT_EQ(read[1], read[0]);
    EXPECT_EQ(read[1].substr(0, 1), "a");
}

TEST_F(WaitTest, FailedPollEndsTheWait) {
    PipeStream stdin_pipe;
    leftover_ = &stdin_pipe;
    // A socket that is closed already: select fails, the reader thread stays in its slot.
    SOCKET closed = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(closed, INVALID_SOCKET);
    closesocket(closed);
    int fds[] = {static_cast<int>(closed)};
    EXPECT_EQ(WaitOnStdin(stdin_pipe.fp(), fds, 1), kWaitFailed);
    EXPECT_TRUE(WaiterRunning());
}

// ---------------------------------------------------------------------------------------
// The socket poll.

TEST(SocketPoll, DescriptorsListedNegativeTwiceOrPastTheSixtyFourth) {
    std::vector<SocketPair *> pairs;
    for (int i = 0; i < 66; i++)
        pairs.push_back(new SocketPair());
    std::vector<int> quiet;
    for (int i = 0; i < 63; i++)
        quiet.push_back(pairs[i]->fd());
    SocketPair &readable = *pairs[64];
    readable.Send();

    struct Case {
        const char *what;
        std::vector<int> fds;
        tWaitOnStdinResult expected;
    };
    std::vector<int> sixty_third_then_readable = quiet;  // 63 quiet, then the readable one: 64
    sixty_third_then_readable.push_back(readable.fd());
    std::vector<int> repeats_then_readable;  // the first socket many times, 62 more, then 64th
    for (int i = 0; i < 100; i++)
        repeats_then_readable.push_back(quiet[0]);
    repeats_then_readable.insert(repeats_then_readable.end(), quiet.begin() + 1, quiet.end());
    repeats_then_readable.push_back(readable.fd());
    std::vector<int> readable_is_sixty_fifth = quiet;  // 64 quiet, then the readable one
    readable_is_sixty_fifth.push_back(pairs[63]->fd());
    readable_is_sixty_fifth.push_back(readable.fd());
    const Case cases[] = {
        {"nothing readable", {quiet[0], quiet[1]}, kWaitWaiting},
        {"negatives skipped", {-1, -7, readable.fd()}, kWaitDbgInput},
        {"listed twice", {readable.fd(), readable.fd()}, kWaitDbgInput},
        {"only negatives", {-1, -2}, kWaitWaiting},
        {"empty", {}, kWaitWaiting},
        {"64th socket", sixty_third_then_readable, kWaitDbgInput},
        {"repeats count once", repeats_then_readable, kWaitDbgInput},
        {"65th socket left out", readable_is_sixty_fifth, kWaitWaiting},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsSocketInputAvailable(c.fds.data(), c.fds.size()), c.expected) << c.what;
    // Only the first `len` elements count.
    int fds[] = {quiet[0], readable.fd()};
    EXPECT_EQ(IsSocketInputAvailable(fds, 1), kWaitWaiting);
    for (SocketPair *pair : pairs)
        delete pair;
}

// ---------------------------------------------------------------------------------------
// The buffered count.

TEST(BufferCount, CountsWhatTheStreamHolds) {
    PipeStream stdin_pipe;
    EXPECT_EQ(GetFileBufferCount(stdin_pipe.fp()), 0);
    stdin_pipe.Write("abc");
    EXPECT_EQ(getc(stdin_pipe.fp()), 'a');
    EXPECT_EQ(GetFileBufferCount(stdin_pipe.fp()), 2);
    // A negative count in the stream's record is taken as 0.
#ifdef _UCRT
    char **base;
    char **ptr;
    int *count;
    ASSERT_EQ(_get_stream_buffer_pointers(stdin_pipe.fp(), &base, &ptr, &count), 0);
    int saved = *count;
    *count = -5;
    EXPECT_EQ(GetFileBufferCount(stdin_pipe.fp()), 0);
    *count = saved;
#else
    int saved = stdin_pipe.fp()->_cnt;
    stdin_pipe.fp()->_cnt = -5;
    EXPECT_EQ(GetFileBufferCount(stdin_pipe.fp()), 0);
    stdin_pipe.fp()->_cnt = saved;
#endif
    EXPECT_EQ(getc(stdin_pipe.fp()), 'b');
}

// ---------------------------------------------------------------------------------------
// The stream made on a descriptor (Python 3 builds): its wait reads nothing, and it is
// never closed under its reader thread.

TEST_F(WaitTest, DescriptorStreamWaitLeavesTheInputToTheDescriptor) {
    PipeStream stdin_pipe;
    FILE *fp = OpenWaitStream(stdin_pipe.read_fd());
    ASSERT_NE(fp, nullptr);
    EXPECT_NE(_fileno(fp), stdin_pipe.read_fd());
    int fds[] = {-1};
    tWaitOnStdinResult result = kWaitFailed;
    std::thread waiter([&] { result = WaitOnStdin(fp, fds, 1); });
    stdin_pipe.Write("q");
    waiter.join();
    EXPECT_EQ(result, kWaitStdinInput);
    EXPECT_EQ(GetFileBufferCount(fp), 0);
    CloseWaitStream(fp);
    // The input is still the descriptor's, whose own reader gets it, and the descriptor
    // is still open.
    char c = 0;
    EXPECT_EQ(_read(stdin_pipe.read_fd(), &c, 1), 1);
    EXPECT_EQ(c, 'q');
}

TEST_F(WaitTest, DescriptorStreamOutlivesItsWaitWhileItsThreadWaits) {
    PipeStream stdin_pipe;
    SocketPair debugger;
    debugger.Send();
    int fds[] = {debugger.fd()};
    FILE *first = OpenWaitStream(stdin_pipe.read_fd());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(WaitOnStdin(first, fds, 1), kWaitDbgInput);
    ASSERT_TRUE(WaiterRunning());
    // Given back while its thread still waits on it: not closed now.
    CloseWaitStream(first);
    ASSERT_TRUE(WaiterRunning());
    // The next wait, on a stream of its own, takes the thread up; its end closes the first
    // stream.
    debugger.Drain();
    FILE *second = OpenWaitStream(stdin_pipe.read_fd());
    ASSERT_NE(second, nullptr);
    tWaitOnStdinResult result = kWaitFailed;
    std::thread waiter([&] { result = WaitOnStdin(second, fds, 1); });
    stdin_pipe.Write("r");
    waiter.join();
    EXPECT_EQ(result, kWaitStdinInput);
    EXPECT_EQ(gStdinWaiterThread, nullptr);
    CloseWaitStream(second);
    char c = 0;
    EXPECT_EQ(_read(stdin_pipe.read_fd(), &c, 1), 1);
    EXPECT_EQ(c, 'r');
}

// ---------------------------------------------------------------------------------------
// The user functions' platform halves.

TEST(UserFunctions, NameAndApplicationDataAsWineReportsThem) {
    // Wine tells the user's name and folder to its programs' environment as well.
    const wchar_t *expected_name = _wgetenv(L"USERNAME");
    ASSERT_NE(expected_name, nullptr);
    wchar_t *name = GetUserNameText(255);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, expected_name);
    free(name);
    // A name that does not fit the first buffer is asked again with the room it needs.
    name = GetUserNameText(1);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, expected_name);
    free(name);

    const wchar_t *expected_path = _wgetenv(L"APPDATA");
    ASSERT_NE(expected_path, nullptr);
    wchar_t path[261];
    ASSERT_EQ(GetAppDataPathText(path), 1);
    EXPECT_STREQ(path, expected_path);
}

}  // namespace
