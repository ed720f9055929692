/*
 * Turns environment variables and command-line arguments into plain settings, and the connection
 * settings into a URL. Variables are read through the lookup the caller passes in, never directly.
 * Parsing starts from default options, walks the arguments once while the pattern options move the
 * index past their values, and settles the number of jobs last, when it is known whether an
 * argument gave one.
 */
#include "settings.h"

#include <charconv>

#include "pattern_regex.h"

ConnSettings connSettingsFromEnv(const EnvLookup& env) {
  ConnSettings s;
  // Set but empty counts as not set, so the default already in the field survives.
  auto take = [&](const char* name, std::string* field) {
    std::optional<std::string> v = env(name);
    if (v && !v->empty()) *field = *v;
  };
  take("PGHOST", &s.host);
  take("PGPORT", &s.port);
  take("PGUSER", &s.user);
  take("PGDATABASE", &s.dbname);
  take("PGSSLMODE", &s.sslmode);
  std::optional<std::string> pw = env("PGPASSWORD");
  if (pw && !pw->empty()) s.password = *pw;
  return s;
}

std::string percentEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, because a byte such as 0xC3 in a signed char would be negative and its shift would
  // index before the start of kHex; here it gives "%C3".
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string connectionUrl(const ConnSettings& s) {
  std::string url = "postgres://";
  url += percentEncode(s.user);
  url.append("@");
  // An IPv6 address may be written in brackets, as in URLs, and may carry a zone ("%eth0"); the
  // client library decodes the host after finding its brackets.
  std::string_view host = s.host;
  // Brackets come off before encoding and go back on after it, so "::1" and "[::1]" both give
  // "[%3A%3A1]". A zone's "%" becomes "%25" and survives the library's decoding.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.find(':') != std::string_view::npos) {
    url.append("[").append(percentEncode(host)).append("]");
  } else {
    url.append(percentEncode(host));  // also covers a socket directory such as /run/postgresql
  }
  url.append(":").append(percentEncode(s.port));
  url.append("/").append(percentEncode(s.dbname));
  url.append("?port=").append(percentEncode(s.port));
  url.append("&sslmode=").append(percentEncode(s.sslmode));
  return url;
}

namespace {

Status parseJobs(const std::string& text, const std::string& what, int* jobs) {
  int n = 0;
  // from_chars skips no blanks and takes no "+", and `end` must reach the end of the text: "8x"
  // stops after the 8 and is refused, as is a number too large for an int.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1 ||
      n > kMaxJobs) {
    return Status::Error(what + " must be a whole number from 1 to " + std::to_string(kMaxJobs) +
                         ", not '" + text + "'");
  }
  *jobs = n;
  return Status();
}

// Whether `a` is the option of `shortName` or `longName` with a value, and takes it into
// `*value`: "-nV", "-n V", "--name=V", "--name V". An error when the value is missing or empty.
bool optionValue(const std::vector<std::string>& args, size_t* i, const std::string& shortName,
                 const std::string& longName, std::string* value, Status* error) {
  const std::string& a = args[*i];
  bool separate = a == shortName || a == longName;
  if (separate) {
    if (*i + 1 == args.size()) {
      *error = Status::Error(a + " needs a pattern");
      // True means that the argument was this option, even when its value is wrong, so the caller
      // must look at `*error` as well.
      return true;
    }
    *value = args[++*i];
  } else if (a.rfind(longName + "=", 0) == 0) {
    *value = a.substr(longName.size() + 1);
  } else if (a.rfind(shortName, 0) == 0 && a.size() > shortName.size() && a[1] != '-') {
    *value = a.substr(shortName.size());
  } else {
    // Nothing has been changed at this point, neither the index nor the value, so the caller can
    // try the next option on the same argument.
    return false;
  }
  // Reached with an empty value by "-n" followed by an empty argument, or by "--schema=".
  if (value->empty()) *error = Status::Error((separate ? a : longName) + " needs a pattern");
  return true;
}

}  // namespace

Status parseOptions(const std::vector<std::string>& args, const EnvLookup& env, Options* out) {
  *out = Options{};
  std::optional<std::string> jobs;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string pattern;
    Status bad;
    if (optionValue(args, &i, "-n", "--schema", &pattern, &bad) ||
        optionValue(args, &i, "-N", "--exclude-schema", &pattern, &bad)) {
      std::string regex;
      // The expression only proves that the pattern can be translated; the pattern itself is what
      // is stored.
      if (bad.ok()) bad = schemaPatternRegex(pattern, &regex);
      if (!bad.ok()) return bad;
      // `a` still refers to the option, even when optionValue() has moved `i` on to its value.
      bool excluding = a == "-N" || a.rfind("-N", 0) == 0 || a.rfind("--exclude-schema", 0) == 0;
      (excluding ? out->run.excluded : out->run.schemas).push_back(pattern);
    } else if (a == "--list") {
      out->run.list = true;
    } else if (a == "--help") {
      out->help = true;
    } else if (a == "--version") {
      out->version = true;
    } else if (a == "--verify") {
      out->run.verify = true;
    } else if (a == "--jobs" || a == "-j") {
      if (i + 1 == args.size()) return Status::Error(a + " needs a number from 1 to 64");
      // Kept as text and parsed after the loop: of several, the last one counts, and only that one
      // is checked.
      jobs = args[++i];
    } else if (a.rfind("--jobs=", 0) == 0) {
      jobs = a.substr(7);
    } else if (a.rfind("-j", 0) == 0) {
      // The bare "-j" was taken above, so something follows here: "-j8" leaves "8".
      jobs = a.substr(2);
    } else {
      return Status::Error("unexpected argument '" + a + "' (see --help)");
    }
  }
  // Tested after the loop, so the order of the two options does not matter.
  if (out->run.list && out->run.verify) {
    return Status::Error("--verify compares files and --list reads no content: use one of them");
  }
  // Returns before the variable is looked up, so a malformed variable does no harm when the option
  // is given. An empty "--jobs=" is an error, while an empty variable counts as not set.
  if (jobs) return parseJobs(*jobs, "--jobs", &out->run.jobs);
  std::optional<std::string> fromEnv = env(kJobsVar);
  if (fromEnv && !fromEnv->empty()) return parseJobs(*fromEnv, kJobsVar, &out->run.jobs);
  return Status();
}
