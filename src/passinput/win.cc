// getch for the Windows console, and for standard input that is no console.
#include <windows.h>

#include "../utf8.h"
#include "pass.h"

namespace {

using GetConsoleModeFn = BOOL(WINAPI*)(HANDLE, LPDWORD);
using SetConsoleModeFn = BOOL(WINAPI*)(HANDLE, DWORD);
using ReadConsoleWFn = BOOL(WINAPI*)(HANDLE, LPVOID, DWORD, LPDWORD, LPVOID);

struct Console {
  GetConsoleModeFn getMode = nullptr;
  SetConsoleModeFn setMode = nullptr;
  ReadConsoleWFn read = nullptr;
};

// The console functions, looked up by name in kernel32.dll at run time.
const Console& console() {
  static Console c = [] {
    Console r;
    HMODULE k = GetModuleHandleW(L"kernel32.dll");
    if (k == nullptr) k = LoadLibraryW(L"kernel32.dll");
    if (k != nullptr) {
      r.getMode = reinterpret_cast<GetConsoleModeFn>(
          reinterpret_cast<void*>(GetProcAddress(k, "GetConsoleMode")));
      r.setMode = reinterpret_cast<SetConsoleModeFn>(
          reinterpret_cast<void*>(GetProcAddress(k, "SetConsoleMode")));
      r.read = reinterpret_cast<ReadConsoleWFn>(
          reinterpret_cast<void*>(GetProcAddress(k, "ReadConsoleW")));
    }
    return r;
  }();
  return c;
}

volatile LONG g_restore = 0;
DWORD g_savedMode = 0;
HANDLE g_input = nullptr;

// Ctrl+C or Ctrl+Break during a key read: put the mode back, then end the process with the
// status the console gives an interrupted program (which Wine's default handler does not).
BOOL WINAPI restoreOnCtrl(DWORD type) {
  if (g_restore && console().setMode) console().setMode(g_input, g_savedMode);
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) ExitProcess(STATUS_CONTROL_C_EXIT);
  return FALSE;
}

int g_pushedUnit = -1;  // a unit read past a lone high surrogate
int g_pushedByte = -1;  // a byte read past a broken character on a pipe

bool readByte(HANDLE in, unsigned char* b) {
  DWORD got = 0;
  return ReadFile(in, b, 1, &got, nullptr) && got == 1;
}

// A character from standard input that is no console: its UTF-8 bytes as they come.
std::string readPipeCharacter(HANDLE in) {
  return readCharacter([in](unsigned char* b) { return readByte(in, b); }, &g_pushedByte);
}

bool readUnit(const Console& c, HANDLE in, wchar_t* unit) {
  if (g_pushedUnit >= 0) {
    *unit = static_cast<wchar_t>(g_pushedUnit);
    g_pushedUnit = -1;
    return true;
  }
  *unit = 0;
  DWORD got = 0;
  return c.read(in, unit, 1, &got, nullptr) && got == 1;
}

}  // namespace

// The console echoes a key only as ReadConsoleW reads it, in the mode getch() gives it: a key
// typed between two reads waits unseen.
KeyEntry::KeyEntry() {}
KeyEntry::~KeyEntry() {}

std::string getch() {
  const Console& c = console();
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!c.getMode || !c.setMode || !c.read || !c.getMode(in, &mode)) return readPipeCharacter(in);

  static bool handlerInstalled = SetConsoleCtrlHandler(restoreOnCtrl, TRUE) != 0;
  (void)handlerInstalled;
  g_input = in;
  g_savedMode = mode;
  g_restore = 1;
  c.setMode(in, keyReadMode(mode));
  wchar_t hi = 0, lo = 0;
  bool ok = readUnit(c, in, &hi);
  if (ok && hi >= 0xD800 && hi <= 0xDBFF && !readUnit(c, in, &lo)) lo = 0;
  c.setMode(in, mode);
  g_restore = 0;
  if (!ok) return "";  // the console gives no keys: end the entry rather than wait forever

  int used = 1;
  char32_t cp = decodeUtf16(static_cast<char16_t>(hi), static_cast<char16_t>(lo), &used);
  if (hi >= 0xD800 && hi <= 0xDBFF && used == 1 && lo != 0) g_pushedUnit = lo;
  std::string key;
  appendUtf8(cp, &key);
  return key;
}
