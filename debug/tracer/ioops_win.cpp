// Windows bodies of the input wait: a reader thread of the module's own waits on the
// debuggee's stream while the debugger's sockets are polled every 100 ms beside it; the
// count of input a stream holds already; and the platform halves of the two user functions.
//
// Nothing here touches an interpreter object: the wait runs without the interpreter lock,
// and its log lines are of kind kLogIO, which the log drops before it touches the
// interpreter.
#include "ioops.h"

#include "dprintf.h"

#include <winsock2.h>
#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <io.h>
#include <process.h>

#ifdef _UCRT
// The universal C run-time's stream record is opaque; it hands out its buffer fields.
extern "C" errno_t __cdecl _get_stream_buffer_pointers(FILE *stream, char ***base, char ***ptr, int **count);
#endif

void *gStdinWaiterThread = nullptr;

namespace {

// A socket set holds at most this many sockets, whatever the headers make of FD_SETSIZE.
const u_int kMaxPolledSockets = 64;
static_assert(FD_SETSIZE >= kMaxPolledSockets, "a socket set must hold 64 sockets");

// The stream the reader thread was started on, and whether that stream is to be closed once
// the thread's end is seen: a stream of the module's own (Python 3 builds) given back while
// its thread still waited on it.
FILE *gWaiterStream = nullptr;
bool gCloseWaiterStream = false;

// The stream OpenWaitStream made for the wait in progress: its thread must not read it.
FILE *gDescriptorStream = nullptr;

// Every failure of the wait passes here; the platform's error code is not reported.
void ReportWin32Error(const char *loc) {
    (void)loc;
}

HANDLE WaiterThread() {
    return static_cast<HANDLE>(gStdinWaiterThread);
}

// The reader thread has ended: its handle is closed and the slot emptied; a stream left to
// it is closed now.
void CollectWaiterThread() {
    CloseHandle(WaiterThread());
    gStdinWaiterThread = nullptr;
    if (gCloseWaiterStream)
        fclose(gWaiterStream);
    gWaiterStream = nullptr;
    gCloseWaiterStream = false;
}

// The reader thread of a stream of the interpreter's (Python 2 builds): one character read,
// blocking until the stream yields it, the end of the file or an error, and pushed back, so
// that the stream's next reader gets it first. Its exit code is the character.
unsigned __stdcall GetCharThreadProc(void *file) {
    FILE *fp = static_cast<FILE *>(file);
    int result = getc(fp);
    if (result != EOF)
        ungetc(result, fp);
    _endthreadex(static_cast<unsigned>(result));
    return static_cast<unsigned>(result);
}

// In line mode a console read answers once a line is complete: the thread waits for the
// Enter key among the pending input events (for any key giving a character otherwise).
void WaitForConsoleInput(HANDLE console, DWORD mode) {
    const DWORD kRecords = 512;
    static INPUT_RECORD records[kRecords];  // only the one reader thread uses it
    bool whole_lines = (mode & ENABLE_LINE_INPUT) != 0;
    for (;;) {
        if (WaitForSingleObject(console, INFINITE) != WAIT_OBJECT_0)
            return;
        DWORD count = 0;
        if (!PeekConsoleInputW(console, records, kRecords, &count))
            return;
        for (DWORD i = 0; i < count; i++) {
            const INPUT_RECORD &r = records[i];
            if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown)
                continue;
            WCHAR c = r.Event.KeyEvent.uChar.UnicodeChar;
            if (whole_lines ? c == L'\r' : c != 0)
                return;
        }
        // Events are pending but no line yet: the handle stays signalled until they are
        // read, so look again a little later instead of at once.
        Sleep(50);
    }
}

// The reader thread of a stream of the module's own (Python 3 builds), which stands for the
// debuggee's descriptor: it waits until a read of the descriptor would answer, and reads
// nothing, since the debuggee's Python-level stream reads that descriptor itself.
unsigned __stdcall WaitReadableThreadProc(void *handle) {
    HANDLE h = static_cast<HANDLE>(handle);
    switch (GetFileType(h)) {
    case FILE_TYPE_PIPE: {
        // A read of nothing answers once the pipe holds data or its writer has gone.
        char nothing;
        DWORD n = 0;
        ReadFile(h, &nothing, 0, &n, nullptr);
        break;
    }
    case FILE_TYPE_CHAR: {
        DWORD mode = 0;
        if (GetConsoleMode(h, &mode))
            WaitForConsoleInput(h, mode);
        break;
    }
    default:
        // A disk file or the null device: a read answers at once.
        break;
    }
    _endthreadex(0);
    return 0;
}

}  // namespace

tWaitOnStdinResult IsSocketInputAvailable(const int *fd_array, size_t len) {
    fd_set read_set;
    read_set.fd_count = 0;
    for (size_t i = 0; i < len; i++) {
        int fd = fd_array[i];
        if (fd < 0)
            continue;
        do_dprintf(kLogIO, "Adding fd %d to array\n", fd);
        SOCKET socket = static_cast<SOCKET>(fd);
        bool listed = false;
        for (u_int j = 0; j < read_set.fd_count && !listed; j++)
            listed = read_set.fd_array[j] == socket;
        // Sockets past the 64th are left out.
        if (!listed && read_set.fd_count < kMaxPolledSockets)
            read_set.fd_array[read_set.fd_count++] = socket;
    }
    // Winsock refuses a select without any socket: with none to poll, nothing is readable
    // yet, and the wait goes on watching the stream alone.
    if (read_set.fd_count == 0) {
        do_dprintf(kLogIO, "Select ended: no fd's in read set\n");
        return kWaitWaiting;
    }
    timeval no_wait = {0, 0};
    if (select(1, &read_set, nullptr, nullptr, &no_wait) == SOCKET_ERROR) {
        do_dprintf(kLogIO, "Select ended: returned SOCKET_ERROR\n");
        ReportWin32Error("IsSocketInputAvailable");
        return kWaitFailed;
    }
    for (size_t i = 0; i < len; i++) {
        int fd = fd_array[i];
        if (fd >= 0 && __WSAFDIsSet(static_cast<SOCKET>(fd), &read_set)) {
            do_dprintf(kLogIO, "Select ended: fd %d is in read set\n", fd);
            return kWaitDbgInput;
        }
    }
    do_dprintf(kLogIO, "Select ended: no fd's in read set\n");
    return kWaitWaiting;
}

tWaitOnStdinResult WaitOnStdin(FILE *fp, const int *fd_array, size_t len) {
    // A thread left by an earlier wait: collected when it has ended (its character is back
    // in its stream), else taken up by this wait, whatever stream this wait names.
    if (gStdinWaiterThread != nullptr) {
        DWORD state = WaitForSingleObject(WaiterThread(), 0);
        if (state == WAIT_FAILED) {
            ReportWin32Error("WaitOnStdin");
            return kWaitFailed;
        }
        if (state == WAIT_OBJECT_0)
            CollectWaiterThread();
    }
    if (gStdinWaiterThread == nullptr) {
        unsigned thread_id;
        uintptr_t thread;
        if (fp == gDescriptorStream) {
            // -1: no handle; -2: a standard stream with no handle behind it.
            intptr_t handle = _get_osfhandle(_fileno(fp));
            if (handle == -1 || handle == -2) {
                ReportWin32Error("WaitOnStdin");
                return kWaitFailed;
            }
            thread = _beginthreadex(nullptr, 0, WaitReadableThreadProc, reinterpret_cast<void *>(handle), 0,
                                    &thread_id);
        } else {
            thread = _beginthreadex(nullptr, 0, GetCharThreadProc, fp, 0, &thread_id);
        }
        if (thread == 0) {
            ReportWin32Error("WaitOnStdin");
            return kWaitFailed;
        }
        gStdinWaiterThread = reinterpret_cast<void *>(thread);
        gWaiterStream = fp;
        gCloseWaiterStream = false;
    }
    // No overall time-out: the thread is asked first and the sockets second, so stream input
    // that has already ended the thread wins over socket input.
    for (;;) {
        DWORD state = WaitForSingleObject(WaiterThread(), 100);
        if (state == WAIT_FAILED) {
            ReportWin32Error("WaitOnStdin");
            return kWaitFailed;
        }
        if (state == WAIT_OBJECT_0) {
            CollectWaiterThread();
            return kWaitStdinInput;
        }
        tWaitOnStdinResult polled = IsSocketInputAvailable(fd_array, len);
        if (polled == kWaitFailed) {
            ReportWin32Error("WaitOnStdin");
            return kWaitFailed;
        }
        if (polled == kWaitDbgInput)
            return kWaitDbgInput;
    }
}

int GetFileBufferCount(FILE *fp) {
#ifdef _UCRT
    char **base;
    char **ptr;
    int *count;
    if (_get_stream_buffer_pointers(fp, &base, &ptr, &count) != 0)
        return 0;
    int n = *count;
#else
    int n = fp->_cnt;
#endif
    return n < 0 ? 0 : n;
}

FILE *OpenWaitStream(int fd) {
    // A descriptor of our own on the debuggee's open file, not inherited by programs the
    // debuggee starts meanwhile: closing the stream closes only it.
    int own_fd = _dup(fd);
    if (own_fd < 0)
        return nullptr;
    SetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(own_fd)), HANDLE_FLAG_INHERIT, 0);
    FILE *fp = _fdopen(own_fd, "r");
    if (fp == nullptr) {
        _close(own_fd);
        return nullptr;
    }
    gDescriptorStream = fp;
    return fp;
}

void CloseWaitStream(FILE *fp) {
    if (fp == gDescriptorStream)
        gDescriptorStream = nullptr;
    if (fp == gWaiterStream) {
        // Never closed under the reader thread: it is left to the thread, and closed once
        // the thread's end is seen.
        if (WaitForSingleObject(WaiterThread(), 0) != WAIT_OBJECT_0) {
            gCloseWaiterStream = true;
            return;
        }
        gWaiterStream = nullptr;
    }
    fclose(fp);
}

wchar_t *GetUserNameText(unsigned long first_size) {
    DWORD size = first_size;
    // A name that does not fit is asked again with the room the platform asks for.
    for (int attempt = 0; attempt < 2; attempt++) {
        wchar_t *name = static_cast<wchar_t *>(malloc((static_cast<size_t>(size) + 1) * sizeof(wchar_t)));
        if (name == nullptr)
            return nullptr;
        DWORD given = size;
        if (GetUserNameW(name, &given) && given > 0) {
            name[size] = L'\0';
            return name;
        }
        DWORD error = GetLastError();
        free(name);
        if (error != ERROR_INSUFFICIENT_BUFFER || given <= size)
            return nullptr;
        size = given;
    }
    return nullptr;
}

int GetAppDataPathText(wchar_t *path) {
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path)))
        return 0;
    path[MAX_PATH] = L'\0';
    return 1;
}
