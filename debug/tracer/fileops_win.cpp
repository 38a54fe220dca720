// Windows file names: absolute names in their long form, every component spelled as its
// directory lists it, and the same-file test by names equal without regard to case or else
// by their canonical short (8.3) forms.
//
// This file, like fileops.cpp, uses no interpreter object, so that it can be built and
// tested without one; it writes no log lines (their kind is never written anyway). Every
// caller holds the interpreter lock, which keeps the two conversion buffers and the caches
// to one thread at a time.

#include "fileops.h"

#include <windows.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

int kNTOrGreater = -1;

namespace {

wchar_t g_wbuf[kMaxNameChars + 1];
char g_cbuf[kMaxNameChars + 1];

// Name buffers live on the heap: a trace function may run at any recursion depth, where
// 32 KB more of stack is not to be taken for granted.
struct tFreeChars {
    void operator()(char *p) const { free(p); }
};
using tNameBuffer = std::unique_ptr<char[], tFreeChars>;

tNameBuffer NewNameBuffer() {
    tNameBuffer buffer(static_cast<char *>(malloc(kMaxNameChars + 1)));
    if (buffer)
        buffer[0] = '\0';
    return buffer;
}

// _fullpath's answer (allocated by the run-time library), released at the end of a scope.
struct tFreeFull {
    void operator()(char *p) const { free(p); }
};
using tFullPath = std::unique_ptr<char, tFreeFull>;

tFullPath FullPath(const char *path) {
    return tFullPath(_fullpath(nullptr, path, 0));
}

// Appends "\" and `name` to `result`; false, with `result` unchanged, when the name would no
// longer fit a name buffer.
bool AppendComponent(char *result, const char *name) {
    size_t used = strlen(result);
    size_t len = strlen(name);
    if (used + 1 + len > kMaxNameChars)
        return false;
    result[used] = '\\';
    memcpy(result + used + 1, name, len + 1);
    return true;
}

// A name with a wildcard is not the name of one file: a directory search would answer
// whichever file first matched the pattern, and that answer would stay cached.
bool HasWildcard(const char *prefix) {
    return strpbrk(prefix, "*?") != nullptr;
}

// The wide form of "\\?\" followed by `prefix` (which lifts the platform's limit of 260
// characters on a name), in to_wchar's buffer; null when it cannot be made.
const wchar_t *WideUnlimited(const char *prefix) {
    static const char kUnlimited[] = "\\\\?\\";
    size_t len = strlen(prefix);
    if (len > kMaxNameChars)
        return nullptr;
    tNameBuffer narrow(static_cast<char *>(malloc(sizeof(kUnlimited) + len)));
    if (!narrow)
        return nullptr;
    memcpy(narrow.get(), kUnlimited, sizeof(kUnlimited) - 1);
    memcpy(narrow.get() + sizeof(kUnlimited) - 1, prefix, len + 1);
    return to_wchar(narrow.get());
}

// The four lookups of a walk's prefix: each appends "\" and the name under which the
// prefix's directory lists its last component (long: as listed; short: its 8.3 name where
// it has one). 0, or -1 with nothing appended. Only the search's first match is used.

// The narrow lookup, by the ANSI name.
int AppendListedName(const char *prefix, char *result, bool short_form) {
    if (HasWildcard(prefix))
        return -1;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(prefix, &found);
    if (search == INVALID_HANDLE_VALUE)
        return -1;
    FindClose(search);
    bool alternate = short_form && found.cAlternateFileName[0] != '\0';
    return AppendComponent(result, alternate ? found.cAlternateFileName : found.cFileName) ? 0 : -1;
}

// The wide lookup, without the platform's limit on the length of a name.
int AppendListedNameEx(const char *prefix, char *result, bool short_form) {
    if (HasWildcard(prefix))
        return -1;
    const wchar_t *wide = WideUnlimited(prefix);
    if (wide == nullptr)
        return -1;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide, &found);
    if (search == INVALID_HANDLE_VALUE)
        return -1;
    FindClose(search);
    bool alternate = short_form && found.cAlternateFileName[0] != L'\0';
    const char *name = to_char(alternate ? found.cAlternateFileName : found.cFileName);
    if (name == nullptr)
        return -1;
    return AppendComponent(result, name) ? 0 : -1;
}

int Win32AppendLongFile(const char *prefix, char *result) {
    return AppendListedName(prefix, result, false);
}

int Win32AppendShortFile(const char *prefix, char *result) {
    return AppendListedName(prefix, result, true);
}

int Win32AppendLongFileEx(const char *prefix, char *result) {
    return AppendListedNameEx(prefix, result, false);
}

int Win32AppendShortFileEx(const char *prefix, char *result) {
    return AppendListedNameEx(prefix, result, true);
}

typedef int (*tAppendLookup)(const char *prefix, char *result);

// A canonical form ending in ".pyc" (any case) is compared as its ".py" form.
size_t ComparedLength(const char *canonical) {
    size_t len = strlen(canonical);
    if (len > 4 && _stricmp(canonical + len - 4, ".pyc") == 0)
        return len - 1;
    return len;
}

}  // namespace

void prepare_platform_file_ops() {
    if (kNTOrGreater != -1)
        return;
    OSVERSIONINFOA version;
    memset(&version, 0, sizeof(version));
    version.dwOSVersionInfoSize = sizeof(version);
    // A failed test leaves the platform id 0: the narrow lookups then serve, which work on
    // every Windows.
    GetVersionExA(&version);
    kNTOrGreater = version.dwPlatformId == VER_PLATFORM_WIN32_NT ? 1 : 0;
}

const wchar_t *to_wchar(const char *src) {
    size_t len = strlen(src);
    if (len == 0 || len > INT_MAX)
        return nullptr;
    // At most kMaxNameChars characters: a longer result fails the call.
    int n = MultiByteToWideChar(CP_ACP, 0, src, static_cast<int>(len), g_wbuf, kMaxNameChars);
    if (n <= 0)
        return nullptr;
    g_wbuf[n] = L'\0';
    return g_wbuf;
}

const char *to_char(const wchar_t *wchar) {
    int len = lstrlenW(wchar);
    if (len == 0)
        return nullptr;
    // A character the code page cannot carry would come out as "?" or as a look-alike (a
    // Greek alpha as "a") and name another file or none: that is a failed conversion, not
    // a name.
    BOOL lossy = FALSE;
    int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wchar, len, g_cbuf, kMaxNameChars, nullptr, &lossy);
    if (n <= 0 || lossy)
        return nullptr;
    g_cbuf[n] = '\0';
    return g_cbuf;
}

int Win32ConvertToAltFile(const char *name, char *result, int short_form) {
    result[0] = '\0';
    size_t len = strlen(name);
    if (len > kMaxNameChars)
        return -1;
    tNameBuffer work = NewNameBuffer();
    if (!work)
        return -1;
    char *w = work.get();
    memcpy(w, name, len + 1);
    for (char *p = w; *p != '\0'; ++p) {
        if (*p == '/')
            *p = '\\';
    }
    while (len > 0 && w[len - 1] == '\\')
        w[--len] = '\0';

    // The walk starts after the drive's "\"; a bare drive is complete with one. A name
    // without a drive starts at its first character: for a network name (\\server\...)
    // that first prefix is empty, its lookup fails and so does the conversion.
    size_t start = 0;
    if (len >= 2 && w[1] == ':') {
        result[0] = w[0];
        result[1] = w[1];
        result[2] = '\0';
        const char *first = strchr(w, '\\');
        if (first == nullptr) {
            result[2] = '\\';
            result[3] = '\0';
            return 0;
        }
        start = static_cast<size_t>(first - w) + 1;
    }

    tAppendLookup lookup;
    if (short_form)
        lookup = kNTOrGreater != 0 ? Win32AppendShortFileEx : Win32AppendShortFile;
    else
        lookup = kNTOrGreater != 0 ? Win32AppendLongFileEx : Win32AppendLongFile;
    while (start < len) {
        // The working name is cut after this component, so that it names the path up to it.
        char *sep = strchr(w + start, '\\');
        if (sep != nullptr)
            *sep = '\0';
        if (lookup(w, result) == -1)
            return -1;
        if (sep == nullptr)
            break;
        *sep = '\\';
        start = static_cast<size_t>(sep - w) + 1;
    }
    return 0;
}

int Win32GetLongPathName(const char *name, char *result) {
    result[0] = '\0';
    return Win32ConvertToAltFile(name, result, 0) == 0 ? 1 : 0;
}

int Win32GetShortPathName(const char *name, char *result) {
    result[0] = '\0';
    DWORD n = GetShortPathNameA(name, result, kMaxNameChars);
    if (n > 0 && n <= kMaxNameChars)
        return 1;
    if (GetLastError() == ERROR_NOT_SUPPORTED)
        return Win32ConvertToAltFile(name, result, 1) == 0 ? 1 : 0;
    return 0;
}

const char *get_absname(tFileOpsData *data, const char *path) {
    if (data == nullptr)
        return nullptr;
    CUt_HashEntry *entry = CU_FindHashEntry(&data->absname_cache, path);
    if (entry != nullptr)
        return static_cast<const char *>(CU_GetHashValue(entry));
    tFullPath full = FullPath(path);
    if (!full)
        return nullptr;
    // The long form when every component is listed, else the full name as it stands.
    tNameBuffer long_form = NewNameBuffer();
    char *answer;
    if (long_form && Win32GetLongPathName(full.get(), long_form.get()))
        answer = CopyText(long_form.get());
    else
        answer = CopyText(full.get());
    if (answer == nullptr)
        return nullptr;
    int is_new;
    entry = CU_CreateHashEntry(&data->absname_cache, path, &is_new);
    if (entry != nullptr)
        CU_SetHashValue(entry, answer);
    // Unfiled (no memory for the entry), the answer is still the caller's for good.
    return answer;
}

int _win32_canonical_path(tFileOpsData *data, const char *path, char *buffer, const char **canonical_path) {
    CUt_HashEntry *entry = CU_FindHashEntry(&data->stat_cache, path);
    if (entry != nullptr) {
        *canonical_path = static_cast<const char *>(CU_GetHashValue(entry));
        return 1;
    }
    if (is_not_found(data, path))
        return 0;
    tFullPath full = FullPath(path);
    if (!full) {
        mark_not_found(data, path);
        return 0;
    }
    if (is_not_found(data, full.get())) {
        mark_not_found(data, path);
        return 0;
    }
    if (!Win32GetShortPathName(full.get(), buffer)) {
        mark_not_found(data, path);
        mark_not_found(data, full.get());
        return 0;
    }
    *canonical_path = buffer;
    char *copy = CopyText(buffer);
    if (copy != nullptr) {
        int is_new;
        entry = CU_CreateHashEntry(&data->stat_cache, path, &is_new);
        if (entry != nullptr)
            CU_SetHashValue(entry, copy);
        else
            free(copy);
    }
    return 1;
}

int samefile(tFileOpsData *data, const char *user_file, const char *mod_file) {
    // One file named in two cases costs no file-system call.
    if (_stricmp(user_file, mod_file) == 0)
        return 1;
    if (data == nullptr)
        return 0;
    tNameBuffer user_buffer = NewNameBuffer();
    tNameBuffer mod_buffer = NewNameBuffer();
    if (!user_buffer || !mod_buffer)
        return 0;
    const char *user_canonical;
    const char *mod_canonical;
    if (!_win32_canonical_path(data, user_file, user_buffer.get(), &user_canonical))
        return 0;
    if (!_win32_canonical_path(data, mod_file, mod_buffer.get(), &mod_canonical))
        return 0;
    size_t user_len = ComparedLength(user_canonical);
    size_t mod_len = ComparedLength(mod_canonical);
    return user_len == mod_len && _strnicmp(user_canonical, mod_canonical, user_len) == 0 ? 1 : 0;
}
