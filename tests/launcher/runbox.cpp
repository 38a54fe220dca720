// Test helper run under Wine: starts one program with an exact command line,
// reads and dismisses every message box the program shows, and reports the
// boxes and the program's exit code.
//
//   runbox.exe REPORT TIMEOUT_MS APPLICATION COMMAND_LINE_HEX
//
// COMMAND_LINE_HEX is the child's whole command line, UTF-8, as hex, so that
// the test controls every quote and character the child will parse.  The
// child inherits runbox's standard handles.  REPORT receives UTF-8 lines,
// fields separated by tabs, texts as hex of their UTF-8 bytes:
//
//   box    <caption>                            one per box, in order
//   item   <class> <id> <style> <visible> <text>  the box's child windows
//   exit   <exit code, unsigned>
//   timeout                                      the child was killed
//
// A box is read only once it is visible (its text is set by then) and is
// dismissed with OK; runbox waits until it is gone before looking again, so
// every box is reported exactly once.  A program that is still running when
// the timeout ends is terminated, so no test can hang on it.

#include <windows.h>
#include <shellapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

HANDLE gReport = INVALID_HANDLE_VALUE;

void Write(const std::string& line) {
  DWORD written = 0;
  WriteFile(gReport, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::string Hex(const std::wstring& text) {
  std::string out;
  if (text.empty()) return out;
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &utf8[0], n,
                      nullptr, nullptr);
  static const char kDigits[] = "0123456789abcdef";
  for (unsigned char c : utf8) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::wstring FromHex(const wchar_t* hex) {
  std::string bytes;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    wchar_t pair[3] = {hex[i], hex[i + 1], 0};
    bytes += static_cast<char>(wcstoul(pair, nullptr, 16));
  }
  if (bytes.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), &wide[0], n);
  return wide;
}

// Text of a window of another process, asked of the window itself.
std::wstring WindowText(HWND window) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) {
    return std::wstring();
  }
  std::vector<wchar_t> buffer(length + 1);
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(window, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()),
                      SMTO_ABORTIFHUNG, 5000, &copied);
  return std::wstring(buffer.data(), copied);
}

std::wstring ClassName(HWND window) {
  wchar_t name[256];
  int n = GetClassNameW(window, name, 256);
  return std::wstring(name, n > 0 ? static_cast<size_t>(n) : 0);
}

struct BoxSearch {
  DWORD pid;
  HWND box;
};

BOOL CALLBACK FindBox(HWND window, LPARAM param) {
  BoxSearch* search = reinterpret_cast<BoxSearch*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid == search->pid && IsWindowVisible(window) && ClassName(window) == L"#32770") {
    search->box = window;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK ReportItem(HWND item, LPARAM) {
  char head[128];
  snprintf(head, sizeof head, "\t%d\t%08lx\t%d\t", GetDlgCtrlID(item),
           static_cast<unsigned long>(GetWindowLongW(item, GWL_STYLE)),
           IsWindowVisible(item) ? 1 : 0);
  Write("item\t" + Hex(ClassName(item)) + head + Hex(WindowText(item)) + "\n");
  return TRUE;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 5) {
    fprintf(stderr, "usage: runbox.exe REPORT TIMEOUT_MS APPLICATION COMMAND_LINE_HEX\n");
    return 2;
  }
  gReport = CreateFileW(argv[1], GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  if (gReport == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "runbox: cannot write the report\n");
    return 2;
  }
  const DWORD timeout = wcstoul(argv[2], nullptr, 10);
  std::wstring command_line = FromHex(argv[4]);
  command_line.push_back(L'\0');  // CreateProcessW may write into it

  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process;
  if (!CreateProcessW(argv[3], &command_line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    char line[64];
    snprintf(line, sizeof line, "spawn-failed\t%lu\n", GetLastError());
    Write(line);
    return 1;
  }
  CloseHandle(process.hThread);

  const DWORD start = GetTickCount();
  for (;;) {
    if (WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0) break;
    if (GetTickCount() - start > timeout) {
      TerminateProcess(process.hProcess, 0xDEADu);
      WaitForSingleObject(process.hProcess, 5000);
      Write("timeout\n");
      break;
    }
    BoxSearch search = {process.dwProcessId, nullptr};
    EnumWindows(FindBox, reinterpret_cast<LPARAM>(&search));
    if (search.box == nullptr) continue;
    Write("box\t" + Hex(WindowText(search.box)) + "\n");
    EnumChildWindows(search.box, ReportItem, 0);
    PostMessageW(search.box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    while (IsWindow(search.box) && GetTickCount() - start <= timeout) Sleep(20);
  }

  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  char line[64];
  snprintf(line, sizeof line, "exit\t%lu\n", static_cast<unsigned long>(code));
  Write(line);
  CloseHandle(process.hProcess);
  CloseHandle(gReport);
  return 0;
}
