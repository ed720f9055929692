#include "fatal.h"

#include <cstdio>
#include <cstdlib>

#include "log.h"

namespace {
std::string g_secret;
std::function<void()> g_beforeFatal;
}  // namespace

void setBeforeFatal(std::function<void()> first) { g_beforeFatal = std::move(first); }

void setSecret(std::string secret) { g_secret = std::move(secret); }

[[noreturn]] void fatal(std::string_view text) {
  std::function<void()> first = std::move(g_beforeFatal);
  g_beforeFatal = nullptr;  // a fatal stop within it ends at once
  if (first) first();
  flushHeldLog();
  std::string msg(text);
  if (!g_secret.empty()) {
    for (size_t at = msg.find(g_secret); at != std::string::npos; at = msg.find(g_secret, at)) {
      msg.replace(at, g_secret.size(), "***");
      at += 3;
    }
  }
  std::string line = "panic: " + msg;
  if (line.back() != '\n') line.push_back('\n');
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::exit(kExitFatal);
}

void checkErr(const Status& s) {
  if (!s.ok()) fatal(s.text());
}
