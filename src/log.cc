#include "log.h"

#include <cstdio>
#include <cstring>

namespace {

void appendArg(std::string* out, const LogArg& a) {
  switch (a.kind) {
    case LogArg::kText:
      out->append(a.text);
      break;
    case LogArg::kInt:
      out->append(std::to_string(a.num));
      break;
    case LogArg::kList:
      out->push_back('[');
      for (size_t i = 0; i < a.list->size(); ++i) {
        if (i > 0) out->push_back(' ');
        out->append((*a.list)[i]);
      }
      out->push_back(']');
      break;
  }
}

void appendPadded(std::string* out, int64_t v, size_t width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out->push_back('-');
  if (digits.size() < width) out->append(width - digits.size(), '0');
  out->append(digits);
}

}  // namespace

std::string formatMessage(std::string_view format, std::initializer_list<LogArg> args) {
  std::string out;
  out.reserve(format.size() + 64);
  const LogArg* next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    // Parse "%[.N]verb".
    size_t j = i + 1;
    size_t width = 0;
    if (format[j] == '.') {
      ++j;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        width = width * 10 + static_cast<size_t>(format[j] - '0');
        ++j;
      }
    }
    if (j == format.size()) {
      out.append(format.substr(i));
      break;
    }
    char verb = format[j];
    i = j;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next == args.end()) {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const LogArg& a = *next++;
    if (verb == 'd' && a.kind == LogArg::kInt) {
      appendPadded(&out, a.num, width);
    } else {
      appendArg(&out, a);
    }
  }
  return out;
}

std::string joinOperands(std::initializer_list<LogArg> args) {
  std::string out;
  bool first = true;
  for (const LogArg& a : args) {
    if (!first) out.push_back(' ');
    first = false;
    appendArg(&out, a);
  }
  return out;
}

std::string logLine(std::time_t when, std::string_view message) {
  // The program is single-threaded, so the shared buffer of localtime is safe here.
  const std::tm* tm = std::localtime(&when);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", tm);
  std::string line(stamp);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void logMessage(std::string_view message) {
  std::string line = logLine(std::time(nullptr), message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}
