#include "fatal.h"

#include <cstdio>
#include <cstdlib>

#include "fs.h"
#include "log.h"
#include "printable.h"
#include "settings.h"

namespace {
std::string g_secret;

// Writes "***" over every `secret` in `*text`.
void hide(const std::string& secret, std::string* text) {
  for (size_t at = text->find(secret); at != std::string::npos; at = text->find(secret, at)) {
    text->replace(at, secret.size(), "***");
    at += 3;
  }
}

// The client library's messages run over several lines, indented with tabs: those stay, and
// every other control character is escaped as the log escapes it.
std::string shown(const std::string& text) {
  std::string out;
  size_t from = 0;
  for (size_t at = 0; at <= text.size(); ++at) {
    if (at < text.size() && text[at] != '\n' && text[at] != '\t') continue;
    out.append(printableName(std::string_view(text).substr(from, at - from)));
    if (at < text.size()) out.push_back(text[at]);
    from = at + 1;
  }
  return out;
}

}  // namespace

void setSecret(std::string secret) { g_secret = std::move(secret); }

[[noreturn]] void fatal(std::string_view text) {
  flushHeldLog();
  std::string msg(text);
  if (!g_secret.empty()) {
    hide(g_secret, &msg);
    hide(percentEncode(g_secret), &msg);
  }
  std::string line = "panic: " + shown(msg);
  if (line.back() != '\n') line.push_back('\n');
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // What was not published is not left behind, as after an interrupt.
  removeOwnTemporaries();
  // Other threads may still run (an abandoned fetch): no destructor, static or not, may run
  // under them.
  std::_Exit(kExitFatal);
}

void checkErr(const Status& s) {
  if (!s.ok()) fatal(s.text());
}
