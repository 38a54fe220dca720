// POSIX bodies of the input wait: one blocking select on the stream and the sockets together.
// The C library gives no portable count of a stream's buffered input, so GetFileBufferCount
// cannot tell, and WaitForInput answers that it cannot wait before reaching WaitOnStdin.
#include "ioops.h"

#include "dprintf.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

// Runs without the interpreter lock: its log lines are of kind kLogIO, which the log drops
// before it touches the interpreter.
tWaitOnStdinResult WaitOnStdin(FILE *fp, const int *fd_array, size_t len) {
    do_dprintf(kLogIO, "Starting WaitOnStdin (posix version)\n");
    int fp_fileno = fileno(fp);
    // An fd_set holds the descriptors below FD_SETSIZE only; a higher one would be written
    // past its end, so such a wait is refused before anything is waited for.
    if (fp_fileno < 0 || fp_fileno >= FD_SETSIZE) {
        do_dprintf(kLogIO, "Invalid fp_fileno in WaitOnStdin: %d\n", fp_fileno);
        return kWaitFailed;
    }
    for (size_t i = 0; i < len; i++) {
        if (fd_array[i] >= FD_SETSIZE)
            return kWaitFailed;
    }

    for (;;) {
        fd_set read_set;
        FD_ZERO(&read_set);
        do_dprintf(kLogIO, "Adding fd %d (fp_fileno) to read_set\n", fp_fileno);
        FD_SET(fp_fileno, &read_set);
        int max_fd = fp_fileno;
        for (size_t i = 0; i < len; i++) {
            int fd = fd_array[i];
            if (fd < 0)
                continue;
            do_dprintf(kLogIO, "Adding fd %d to read_set\n", fd);
            FD_SET(fd, &read_set);
            if (fd > max_fd)
                max_fd = fd;
        }

        do_dprintf(kLogIO, "Starting select\n");
        int select_result = select(max_fd + 1, &read_set, nullptr, nullptr, nullptr);
        if (select_result < 0) {
            if (errno == EINTR) {
                // A signal is no reason to stop waiting; select emptied the set, so it is
                // built anew.
                do_dprintf(kLogIO, "Select was interrupted; reseting errno to 0");
                errno = 0;
                continue;
            }
            do_dprintf(kLogIO, "Failure occurred in WaitOnStdin\n");
            return kWaitFailed;
        }
        // The stream wins when a socket is readable too.
        if (FD_ISSET(fp_fileno, &read_set)) {
            do_dprintf(kLogIO, "File pointer (stdin) is readable\n");
            return kWaitStdinInput;
        }
        do_dprintf(kLogIO, "Debug connection is readable\n");
        return kWaitDbgInput;
    }
}

int GetFileBufferCount(FILE *fp) {
    (void)fp;
    return -1;
}

FILE *OpenWaitStream(int fd) {
    // A descriptor of our own on the debuggee's open file: same readiness, and closing the
    // stream closes only it. Not inherited by programs the debuggee runs meanwhile.
    int own_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own_fd < 0)
        return nullptr;
    FILE *fp = fdopen(own_fd, "r");
    if (fp == nullptr)
        close(own_fd);
    return fp;
}

void CloseWaitStream(FILE *fp) {
    // Nothing was read through the stream, so closing it moves no file offset.
    fclose(fp);
}
