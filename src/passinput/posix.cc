// getch for POSIX terminals and for standard input that is no terminal.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "pass.h"

namespace {

struct termios g_saved;
volatile sig_atomic_t g_restoreOnSignal = 0;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];

// A signal during the key read puts the terminal back as it was, then ends the process as the
// signal would have.
extern "C" void restoreAndDie(int sig) {
  int saved = errno;  // as in the file writer's handler: the interrupted code may go on a moment
  if (g_restoreOnSignal) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  signal(sig, SIG_DFL);
  errno = saved;
  raise(sig);
}

// One byte from standard input; false at the end of input or on an error.
bool readByte(unsigned char* b) {
  for (;;) {
    ssize_t n = read(STDIN_FILENO, b, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

int g_pushedBack = -1;  // a byte read past a broken character, to be the next key

std::string readKey() { return readCharacter(readByte, &g_pushedBack); }

bool g_inEntry = false;  // a KeyEntry holds the terminal in key-read mode
int g_entries = 0;       // KeyEntry objects alive: the outermost sets the mode and puts it back

// Saves the terminal's mode, catches the signals that would end the process with the terminal
// left so, and turns echo and line input off; false when standard input is no terminal.
bool enterKeyMode() {
  if (tcgetattr(STDIN_FILENO, &g_saved) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = restoreAndDie;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &g_previous[i]);
  struct termios raw = g_saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // ISIG stays as it was
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_restoreOnSignal = 1;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  return true;
}

void leaveKeyMode() {
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  g_restoreOnSignal = 0;
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
}

}  // namespace

KeyEntry::KeyEntry() {
  if (g_entries++ == 0) g_inEntry = enterKeyMode();
}

KeyEntry::~KeyEntry() {
  if (--g_entries > 0) return;
  if (g_inEntry) leaveKeyMode();
  g_inEntry = false;
}

std::string getch() {
  if (g_inEntry || !enterKeyMode()) return readKey();  // in an entry, or not a terminal
  std::string key = readKey();
  leaveKeyMode();
  return key;
}
