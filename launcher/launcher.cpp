// The Quor IDE launcher: finds the installation directory, loads the Python
// 2.7 runtime library (the installation's own, else one the system's library
// search finds), configures it and runs the environment's main script quor.py
// with the user's arguments.
//
// One source, built twice: the console program (`main`, LAUNCHER_WINDOWED
// undefined) prints diagnostics on standard output; the windowed program
// (`WinMain`) prints nothing and asks the script to squelch its output.
//
// Strings: every function here that makes a string answers a new heap string
// (malloc) that its caller releases with free, or null on failure.  Narrow
// strings are in the system's ANSI code page unless a name says UTF-8.

#include <windows.h>
#include <shellapi.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "launcher_config.h"

namespace {

// ---------------------------------------------------------------------------
// Fixed names of the installation and of the runtime

const char kErrorCaption[] = "Quor IDE could not start";
const char kInstallKeyPath[] = "SOFTWARE\\VARDENTHOLMUS\\ZUZIVOR\\5.0\\INSTALL";
const char kInstallValueName[] = "ZOVOVUVE";
const char kPythonDllName[] = "Python27.dll";
const char kPythonPathTemplate[] =
    "%s\\bin\\ZeVeza\\DLLs;%s\\bin\\ZeVeza\\Python27.zip;"
    "%s\\bin\\ZeVeza\\lib;%s\\bin\\ZeVeza\\lib\\plat-win";

const DWORD kModulePathChars = 4000;      // wide characters of the executable's path
const DWORD kRegistryBufferBytes = 2048;  // the registry value's text
const size_t kDllErrorBytes = 4000;       // the "cannot find ... in the PATH" detail

// 1 in the console build: print diagnostics and let the script print.
int verbose = 0;

// The module search path handed to the runtime.  Made once per process; the
// runtime keeps using it, so it is never released.
char* gPythonPath = nullptr;

// ---------------------------------------------------------------------------
// Diagnostics and the error box

// Prints the text of the thread's last platform error (console build only).
void PrintLastWin32Error() {
  DWORD err = GetLastError();
  if (err == 0) {
    if (verbose) printf("No win32 error\n");
    return;
  }
  char* message = nullptr;  // allocated by FormatMessageA, released with LocalFree
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&message),
      0, nullptr);
  if (length != 0 && message != nullptr) {
    if (verbose) printf("Win32 error message: %s\n", message);
    LocalFree(message);
  } else if (verbose) {
    printf("Failed to format message for err number %i\n", static_cast<int>(err));
  }
}

// Prints a line about a failed platform call, then that call's error.  The
// printing itself may touch the thread's last error, so it is kept aside.
void PrintFailure(const char* format, ...) {
  if (!verbose) return;
  DWORD err = GetLastError();
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  SetLastError(err);
  PrintLastWin32Error();
}

// Shows the modal error box "<caption> because <detail>.  Please report ...".
void ShowStartupError(const char* caption, const char* detail) {
  static const char kBecause[] = " because ";
  static const char kReport[] = ".  Please report this error to ";
  static const char kEnd[] = ".";
  size_t size = strlen(caption) + strlen(kBecause) + strlen(detail) + strlen(kReport) +
                strlen(LAUNCHER_SUPPORT_EMAIL) + strlen(kEnd) + 1;
  char* text = static_cast<char*>(malloc(size));  // owned
  if (text != nullptr) {
    snprintf(text, size, "%s%s%s%s%s%s", caption, kBecause, detail, kReport,
             LAUNCHER_SUPPORT_EMAIL, kEnd);
  }
  const char* shown = text != nullptr ? text : caption;
  if (verbose) printf("Displaying MessageBox: %s -- %s", caption, shown);
  MessageBoxA(nullptr, shown, caption, MB_ICONERROR);
  free(text);
}

// ---------------------------------------------------------------------------
// Files and paths

// True when `path` names an existing file that is not a directory.
bool FileExists(const char* path) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(path, &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// `dir` and `name` joined by one backslash; an absolute `name` stands alone.
char* JoinPath(const char* dir, const char* name) {
  if (name[0] == '\0') return _strdup(dir);
  if (dir[0] == '\0') return _strdup(name);
  if (name[0] == '\\' || name[0] == '/' || name[1] == ':') return _strdup(name);
  size_t dir_length = strlen(dir);
  size_t name_length = strlen(name);
  char last = dir[dir_length - 1];
  size_t separator = (last == '\\' || last == '/') ? 0 : 1;
  char* joined = static_cast<char*>(malloc(dir_length + separator + name_length + 1));
  if (joined == nullptr) return nullptr;
  memcpy(joined, dir, dir_length);
  if (separator) joined[dir_length] = '\\';
  memcpy(joined + dir_length + separator, name, name_length + 1);
  return joined;
}

// FileExists of `dir` joined with `name`; a join that fails counts as missing.
bool JoinedFileExists(const char* dir, const char* name) {
  char* path = JoinPath(dir, name);  // owned
  if (path == nullptr) return false;
  bool exists = FileExists(path);
  free(path);
  return exists;
}

// An installation holds LICENSE.txt and bin\quor.py or src\quor.py.
bool IsInstallDir(const char* dir) {
  return JoinedFileExists(dir, "LICENSE.txt") &&
         (JoinedFileExists(dir, "bin\\quor.py") || JoinedFileExists(dir, "src\\quor.py"));
}

// ---------------------------------------------------------------------------
// String conversions

char* WideToUtf8(const wchar_t* wide) {
  int wide_length = lstrlenW(wide);
  if (wide_length == 0) return _strdup("");
  int length = WideCharToMultiByte(CP_UTF8, 0, wide, wide_length, nullptr, 0, nullptr, nullptr);
  if (length == 0) {
    PrintFailure("Unable to get length of utf8 buffer\n");
    return nullptr;
  }
  char* utf8 = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (utf8 == nullptr) return nullptr;
  int converted =
      WideCharToMultiByte(CP_UTF8, 0, wide, wide_length, utf8, length, nullptr, nullptr);
  if (converted == 0) {
    PrintFailure("Unable to convert to utf8\n");
    free(utf8);
    return nullptr;
  }
  utf8[converted] = '\0';
  return utf8;
}

char* WideToAnsi(const wchar_t* wide) {
  int wide_length = lstrlenW(wide);
  int length = WideCharToMultiByte(CP_ACP, 0, wide, wide_length, nullptr, 0, nullptr, nullptr);
  if (length == 0) return nullptr;
  char* ansi = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (ansi == nullptr) return nullptr;
  int converted = WideCharToMultiByte(CP_ACP, 0, wide, wide_length, ansi, length, nullptr, nullptr);
  if (converted == 0) {
    if (verbose) {
      printf("WideCharToMultiByte failed; GetLastError -> %d\n", static_cast<int>(GetLastError()));
    }
    free(ansi);
    return nullptr;
  }
  ansi[converted] = '\0';
  return ansi;
}

wchar_t* AnsiToWide(const char* ansi) {
  int ansi_length = static_cast<int>(strlen(ansi));
  int length = MultiByteToWideChar(CP_ACP, 0, ansi, ansi_length, nullptr, 0);
  if (length == 0) {
    PrintFailure("Unable to get length of WideChar buffer: ansi = %s\n", ansi);
    return nullptr;
  }
  wchar_t* wide = static_cast<wchar_t*>(malloc((static_cast<size_t>(length) + 1) * sizeof(wchar_t)));
  if (wide == nullptr) return nullptr;
  int converted = MultiByteToWideChar(CP_ACP, 0, ansi, ansi_length, wide, length);
  if (converted == 0) {
    PrintFailure("Unable to convert from ansi to WideChar: ansi = %s\n", ansi);
    free(wide);
    return nullptr;
  }
  wide[converted] = L'\0';
  return wide;
}

char* AnsiToUtf8(const char* ansi) {
  if (verbose) printf("AnsiToUtf8(\"%s\") called\n", ansi);
  wchar_t* wide = AnsiToWide(ansi);  // owned
  if (wide != nullptr) {
    char* utf8 = WideToUtf8(wide);
    free(wide);
    if (utf8 != nullptr) return utf8;
  }
  // 7-bit ASCII is the same text in every ANSI code page and in UTF-8.
  int is_7bit_ascii = 1;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(ansi); *p; ++p) {
    if (*p >= 0x80) {
      is_7bit_ascii = 0;
      break;
    }
  }
  if (verbose) printf("Backup ansi -> utf8 conversion: is_7bit_ascii = %d\n", is_7bit_ascii);
  return is_7bit_ascii ? _strdup(ansi) : nullptr;
}

// ---------------------------------------------------------------------------
// Installation discovery

// The value's text from one registry root, or null.
char* ReadRegistryStringUnder(HKEY root, const char* key_path, const char* value_name) {
  HKEY key;
  if (RegOpenKeyExA(root, key_path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return nullptr;
  char buffer[kRegistryBufferBytes] = {};
  DWORD size = kRegistryBufferBytes;
  LONG status =
      RegQueryValueExA(key, value_name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return nullptr;
  // The type is not tested: the data is a text ending at its first NUL.  Data
  // that fills the whole buffer without one has no end we could trust.
  if (memchr(buffer, '\0', sizeof buffer) == nullptr) return nullptr;
  return _strdup(buffer);
}

// The value's text from HKEY_CURRENT_USER, else from HKEY_LOCAL_MACHINE.
char* ReadRegistryString(const char* key_path, const char* value_name) {
  char* text = ReadRegistryStringUnder(HKEY_CURRENT_USER, key_path, value_name);
  if (text != nullptr) return text;
  return ReadRegistryStringUnder(HKEY_LOCAL_MACHINE, key_path, value_name);
}

// The parent of the executable's directory, when that is an installation.
char* FindHomeFromModulePath() {
  wchar_t path[kModulePathChars];
  DWORD length = GetModuleFileNameW(nullptr, path, kModulePathChars);
  if (length == 0 || length >= kModulePathChars) return nullptr;
  // X:\inst\bin\launcher.exe -> X:\inst: cut at the last two backslashes.
  int cuts = 0;
  for (DWORD i = length - 1; i > 0 && cuts < 2; --i) {
    if (path[i] == L'\\') {
      path[i] = L'\0';
      ++cuts;
    }
  }
  if (cuts < 2) return nullptr;
  char* home = WideToAnsi(path);
  if (home == nullptr) return nullptr;
  if (IsInstallDir(home)) return home;
  free(home);
  return nullptr;
}

// The installation directory, without a trailing backslash; null after the box.
char* FindHomeDir() {
  char* home = FindHomeFromModulePath();
  if (home == nullptr) home = ReadRegistryString(kInstallKeyPath, kInstallValueName);
  if (home == nullptr) {
    char detail[sizeof kInstallKeyPath + 64];
    snprintf(detail, sizeof detail, "the %s\\ZOVOVUVE registry key could not be found",
             kInstallKeyPath);
    ShowStartupError(kErrorCaption, detail);
    return nullptr;
  }
  size_t length = strlen(home);
  if (length > 0 && home[length - 1] == '\\') home[length - 1] = '\0';
  if (verbose) printf("ZOVOVUVE IS %s\n", home);
  return home;
}

// ---------------------------------------------------------------------------
// The runtime

bool IsNtFamily() {
  OSVERSIONINFOA version;
  memset(&version, 0, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  if (!GetVersionExA(&version)) return false;
  return version.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

// The four-entry module search path for `home`, made once per process.
char* BuildPythonPath(const char* home) {
  if (gPythonPath != nullptr) return gPythonPath;
  size_t size = strlen(kPythonPathTemplate) + 4 * strlen(home) + 1;
  char* path = static_cast<char*>(malloc(size));
  if (path == nullptr) return nullptr;
  snprintf(path, size, kPythonPathTemplate, home, home, home, home);
  gPythonPath = path;
  return gPythonPath;
}

// Loads "Python27.dll" by bare name through the system's library search,
// with the current directory taken out of that search: a library planted in
// whatever directory the user started from must never be run.  The PATH
// directories stay searched.
//
// Any DLL directory set with SetDllDirectoryA replaces the current directory
// in the search.  An empty one is the documented way, but Wine reads it as
// "none set" and keeps searching the current directory; the system directory
// is searched anyway, so naming it drops the current directory everywhere and
// adds nothing.  The default search comes back afterwards.
HMODULE LoadPythonDllFromSearchPath() {
  char system_dir[MAX_PATH];
  UINT length = GetSystemDirectoryA(system_dir, MAX_PATH);
  SetDllDirectoryA(length > 0 && length < MAX_PATH ? system_dir : "");
  HMODULE dll = LoadLibraryA(kPythonDllName);
  SetDllDirectoryA(nullptr);
  return dll;
}

// The runtime library: home\bin\Python27.dll, else the one the search finds.
HMODULE LoadPythonDll(const char* home) {
  char* dll_path = JoinPath(home, "bin\\Python27.dll");  // owned
  if (dll_path == nullptr) {
    ShowStartupError(kErrorCaption, "cannot build dll full path in Python DLL");
    return nullptr;
  }
  HMODULE dll = LoadLibraryA(dll_path);
  if (dll == nullptr) dll = LoadPythonDllFromSearchPath();
  if (dll == nullptr) {
    char detail[kDllErrorBytes];  // a very long home is cut to fit
    snprintf(detail, sizeof detail, "cannot find %s in either %s\\bin or in the PATH",
             kPythonDllName, home);
    ShowStartupError(kErrorCaption, detail);
  }
  free(dll_path);
  return dll;
}

// Loads and configures the runtime and runs its main function with the
// vector; -1 after an error box.
int RunPython(const char* home, int argc, char** argv) {
  HMODULE dll = LoadPythonDll(home);  // never unloaded
  if (dll == nullptr) return -1;

  // Bound in this order; the first missing name is the one reported.
  enum { kIgnoreEnvironment, kOptimize, kNoSite, kMain, kInitialize, kSetPath, kSetHome, kCount };
  static const char* const kNames[kCount] = {
      "Py_IgnoreEnvironmentFlag", "Py_OptimizeFlag", "Py_NoSiteFlag",   "Py_Main",
      "Py_Initialize",            "PySys_SetPath",   "Py_SetPythonHome"};
  void* bound[kCount];
  for (int i = 0; i < kCount; ++i) {
    bound[i] = reinterpret_cast<void*>(GetProcAddress(dll, kNames[i]));
    if (bound[i] == nullptr) {
      char detail[128];
      snprintf(detail, sizeof detail, "cannot find %s in Python27.dll", kNames[i]);
      ShowStartupError(kErrorCaption, detail);
      return -1;
    }
  }
  int* ignore_environment_flag = static_cast<int*>(bound[kIgnoreEnvironment]);
  int* optimize_flag = static_cast<int*>(bound[kOptimize]);
  int* no_site_flag = static_cast<int*>(bound[kNoSite]);
  auto py_main = reinterpret_cast<int (*)(int, char**)>(bound[kMain]);
  auto py_initialize = reinterpret_cast<void (*)()>(bound[kInitialize]);
  auto py_set_path = reinterpret_cast<void (*)(char*)>(bound[kSetPath]);
  auto py_set_home = reinterpret_cast<void (*)(char*)>(bound[kSetHome]);

  char* python_path = BuildPythonPath(home);  // cached for the process
  if (python_path == nullptr) {
    ShowStartupError(kErrorCaption, "cannot allocate memory for PYTHONPATH copy");
    return -1;
  }
  // The runtime keeps this pointer as its home: never released.
  char* python_home = JoinPath(home, "bin\\ZeVeza");
  if (python_home == nullptr) {
    ShowStartupError(kErrorCaption, "cannot allocate memory for ZeVeza directory name");
    return -1;
  }

  // Strictly: flags, home, initialisation, search path, main function.
  *optimize_flag = 1;
  *ignore_environment_flag = 1;
  *no_site_flag = 1;
  py_set_home(python_home);
  py_initialize();
  py_set_path(python_path);
  return py_main(argc, argv);
}

void FreeArgv(char** argv, int argc) {
  for (int i = 0; i < argc; ++i) free(argv[i]);
  free(argv);
}

// The script's argument vector: program path, script path, the launcher's
// options, then the user's arguments.  Null after an error box.
char** BuildPythonArgv(int* argc_out, const char* script_name, const char* home) {
  // One answer sizes and fills the vector, so the two always agree.
  const bool nt_family = IsNtFamily();
  const int fixed = 3 + (nt_family ? 1 : 0) + (verbose == 0 ? 1 : 0);
  const int argc = __argc + fixed;
  *argc_out = argc;

  char** argv = static_cast<char**>(calloc(static_cast<size_t>(argc), sizeof(char*)));  // owned
  if (argv == nullptr) {
    ShowStartupError(kErrorCaption, "cannot parse the command line: malloc failed");
    return nullptr;
  }

  LPWSTR* sys_wargv = nullptr;  // owned, released with GlobalFree
  const char* failure = nullptr;
  if (nt_family) {
    // Home and user arguments go over in UTF-8, so that text outside the ANSI
    // code page survives; program and script paths stay ANSI.
    if (verbose) printf("Using wide api\n");
    int wargc = 0;
    sys_wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
    int n = 0;
    if (sys_wargv == nullptr) {
      failure = "cannot parse the command line: CommandLineToArgvW returned NULL";
    } else if (wargc != __argc) {
      failure = "cannot parse the command line: wide arg count != argc";
    } else if ((argv[n++] = WideToAnsi(sys_wargv[0])) == nullptr) {
      failure = "cannot parse the command line: WideToAnsi(sys_wargv[0]) returned NULL";
    } else {
      argv[n++] = _strdup(script_name);
      argv[n++] = _strdup("--utf8-args");
      argv[n++] = _strdup("--use-quorhome");
      if ((argv[n++] = AnsiToUtf8(home)) == nullptr) {
        failure = "cannot parse the command line: AnsiAsUtf8(quor_home) returned NULL";
      } else {
        if (verbose == 0) argv[n++] = _strdup("--squelch-output");
        for (int i = 1; i < __argc; ++i) {
          if ((argv[n++] = WideToUtf8(sys_wargv[i])) == nullptr) {
            failure = "cannot parse the command line: failed to convert arg to utf8";
            break;
          }
        }
      }
    }
    if (failure == nullptr) {
      GlobalFree(sys_wargv);
      sys_wargv = nullptr;
    }
  } else {
    if (verbose) printf("Not using wide api\n");
    int n = 0;
    argv[n++] = _strdup(__argv[0]);
    argv[n++] = _strdup(script_name);
    argv[n++] = _strdup("--use-quorhome");
    argv[n++] = _strdup(home);
    if (verbose == 0) argv[n++] = _strdup("--squelch-output");
    for (int i = 1; i < __argc; ++i) argv[n++] = _strdup(__argv[i]);
  }

  if (failure == nullptr) {
    // The plain copies above are tested here, in order.
    if (verbose) printf("argc = %d\n", argc);
    for (int i = 0; i < argc; ++i) {
      if (verbose) printf("argv[%d] = %s\n", i, argv[i] != nullptr ? argv[i] : "(NULL)");
      if (argv[i] == nullptr) {
        char detail[96];
        snprintf(detail, sizeof detail,
                 "cannot parse the command line: strdup / malloc failure, arg[%d] in NULL", i);
        ShowStartupError(kErrorCaption, detail);
        FreeArgv(argv, argc);
        return nullptr;
      }
    }
    return argv;
  }

  ShowStartupError(kErrorCaption, failure);
  FreeArgv(argv, argc);
  if (sys_wargv != nullptr) GlobalFree(sys_wargv);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Start-up

// -1 when the launcher fails (after one error box), else the script's result.
int RunLauncher() {
  char* home = FindHomeDir();  // owned
  if (home == nullptr) return -1;

  const char* relative = nullptr;
  if (JoinedFileExists(home, "bin\\quor.py")) {
    relative = "bin\\quor.py";
  } else if (JoinedFileExists(home, "src\\quor.py")) {
    relative = "src\\quor.py";
  } else {
    ShowStartupError(kErrorCaption, "the quor.py file is missing");
    free(home);
    return -1;
  }

  char* script_name = JoinPath(home, relative);  // owned
  if (script_name == nullptr) {
    free(home);
    return -1;
  }
  if (verbose) printf("script_name = %s\n", script_name);

  int argc = 0;
  char** argv = BuildPythonArgv(&argc, script_name, home);  // owned
  if (argv == nullptr) {
    free(script_name);
    free(home);
    return -1;
  }

  int result = RunPython(home, argc, argv);

  FreeArgv(argv, argc);
  free(script_name);
  free(home);
  return result;
}

}  // namespace

#ifdef LAUNCHER_WINDOWED

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  return RunLauncher();
}

#else

int main() {
  verbose = 1;
  RunLauncher();
  return 0;  // the console program always exits with status 0
}

#endif
