// Test double of the Python 2.7 runtime library (Python27.dll) for the
// launcher tests.  It exports the seven embedding names the launcher binds
// and appends one line per event to python27-double.log beside the DLL:
//
//   attach   <path of this DLL>
//   home     <string>          flags O E S     (Py_SetPythonHome)
//   init     <home now>        flags O E S     (Py_Initialize)
//   path     <string>          flags O E S     (PySys_SetPath)
//   main     <argc> <home now> <path now>      (Py_Main)
//   argv     <index> <string>
//   return   <result>
//
// Fields are separated by tabs; strings are written as hex of their bytes so
// that ANSI and UTF-8 text reach the test unchanged.  "now" is the text the
// stored pointer shows at that moment: the launcher must keep those strings
// alive.  A flag the build omits reads -1.
//
// Build with -DOMIT_<name> to leave a name out of the exports.  Py_Main
// answers N when one of its arguments is "--double-result=N", else 0.

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define DOUBLE_EXPORT extern "C" __declspec(dllexport)

#ifndef OMIT_Py_IgnoreEnvironmentFlag
extern "C" {
__declspec(dllexport) int Py_IgnoreEnvironmentFlag = 0;
}
#define IGNORE_ENVIRONMENT_FLAG Py_IgnoreEnvironmentFlag
#else
#define IGNORE_ENVIRONMENT_FLAG (-1)
#endif

#ifndef OMIT_Py_OptimizeFlag
extern "C" {
__declspec(dllexport) int Py_OptimizeFlag = 0;
}
#define OPTIMIZE_FLAG Py_OptimizeFlag
#else
#define OPTIMIZE_FLAG (-1)
#endif

#ifndef OMIT_Py_NoSiteFlag
extern "C" {
__declspec(dllexport) int Py_NoSiteFlag = 0;
}
#define NO_SITE_FLAG Py_NoSiteFlag
#else
#define NO_SITE_FLAG (-1)
#endif

namespace {

HMODULE gSelf = nullptr;
const char* gHome = nullptr;  // borrowed from the launcher, which keeps it alive
const char* gPath = nullptr;  // likewise

// Appends one line to the log beside the DLL.  Written at once, unbuffered,
// so that a launcher that dies later still leaves what it did.
void WriteLine(const char* line) {
  wchar_t log[MAX_PATH + 32];
  DWORD n = GetModuleFileNameW(gSelf, log, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  wchar_t* slash = wcsrchr(log, L'\\');
  if (slash == nullptr) return;
  wcscpy(slash + 1, L"python27-double.log");
  HANDLE file = CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line, static_cast<DWORD>(strlen(line)), &written, nullptr);
  CloseHandle(file);
}

// Hex of a string's bytes into `out` (which holds 2 * strlen + 1); "-" for null.
void Hex(const char* text, char* out, size_t size) {
  if (text == nullptr) {
    snprintf(out, size, "-");
    return;
  }
  size_t i = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
       *p && i + 2 < size; ++p, i += 2) {
    snprintf(out + i, size - i, "%02x", *p);
  }
  out[i] = '\0';
}

// Records `kind`, up to two strings as hex, and the flags.
void RecordStrings(const char* kind, const char* a, const char* b, bool flags) {
  size_t size = 64 + 2 * (a ? strlen(a) : 1) + 2 * (b ? strlen(b) : 1) + 8;
  char* line = static_cast<char*>(malloc(size));
  if (line == nullptr) return;
  size_t used = static_cast<size_t>(snprintf(line, size, "%s", kind));
  if (a != nullptr || b != nullptr) {
    line[used++] = '\t';
    Hex(a, line + used, size - used);
    used = strlen(line);
  }
  if (b != nullptr) {
    line[used++] = '\t';
    Hex(b, line + used, size - used);
    used = strlen(line);
  }
  if (flags) {
    used += static_cast<size_t>(snprintf(line + used, size - used, "\tflags %d %d %d",
                                         OPTIMIZE_FLAG, IGNORE_ENVIRONMENT_FLAG, NO_SITE_FLAG));
  }
  snprintf(line + used, size - used, "\n");
  WriteLine(line);
  free(line);
}

}  // namespace

#ifndef OMIT_Py_SetPythonHome
DOUBLE_EXPORT void Py_SetPythonHome(char* home) {
  gHome = home;
  RecordStrings("home", home, nullptr, true);
}
#endif

#ifndef OMIT_Py_Initialize
DOUBLE_EXPORT void Py_Initialize(void) {
  RecordStrings("init", gHome, nullptr, true);
}
#endif

#ifndef OMIT_PySys_SetPath
DOUBLE_EXPORT void PySys_SetPath(char* path) {
  gPath = path;
  RecordStrings("path", path, nullptr, true);
}
#endif

#ifndef OMIT_Py_Main
DOUBLE_EXPORT int Py_Main(int argc, char** argv) {
  char head[32];
  snprintf(head, sizeof head, "main\t%d", argc);
  RecordStrings(head, gHome, gPath, false);
  static const char kResult[] = "--double-result=";
  int result = 0;
  for (int i = 0; i < argc; ++i) {
    snprintf(head, sizeof head, "argv\t%d", i);
    RecordStrings(head, argv[i], nullptr, false);
    if (argv[i] != nullptr && strncmp(argv[i], kResult, sizeof kResult - 1) == 0) {
      result = atoi(argv[i] + sizeof kResult - 1);
    }
  }
  snprintf(head, sizeof head, "return\t%d\n", result);
  WriteLine(head);
  return result;
}
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    gSelf = instance;
    wchar_t path[MAX_PATH];
    char utf8[4 * MAX_PATH];
    DWORD n = GetModuleFileNameW(instance, path, MAX_PATH);
    if (n > 0 && n < MAX_PATH &&
        WideCharToMultiByte(CP_UTF8, 0, path, -1, utf8, sizeof utf8, nullptr, nullptr) > 0) {
      RecordStrings("attach", utf8, nullptr, false);
    }
  }
  return TRUE;
}
