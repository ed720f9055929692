// The run's settings: the database connection and the expected pass phrase.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "run_options.h"
#include "status.h"

struct ConnSettings {
  std::string host = "127.0.0.1";
  std::string port = "63666";
  std::string user = "postgres";
  std::optional<std::string> password;  // none: libpq's password file applies
  std::string dbname = "KOVA";
  std::string sslmode = "disable";
};

// Looks up an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment, as UTF-8 (defined per platform).
std::optional<std::string> processEnv(const char* name);

// Reads PGHOST, PGPORT, PGUSER, PGPASSWORD, PGDATABASE and PGSSLMODE; each one not set, or set
// empty, keeps the tool's own default. An empty PGPASSWORD means no password.
ConnSettings connSettingsFromEnv(const EnvLookup& env);

// The "postgres://user@host:port/dbname?port=P&sslmode=M" URL for `s`, with user, host, database
// and query values percent-encoded and an IPv6 host (written with or without brackets) in
// brackets. The password is never part of it: the client library may quote the URL back in an
// error, so it goes to the library as a keyword of its own.
std::string connectionUrl(const ConnSettings& s);

// Percent-encodes every byte outside RFC 3986's unreserved set.
std::string percentEncode(std::string_view text);

// The name of the variable that holds the reversed pass phrase.
inline constexpr const char* kReversedPassPhraseVar = "EXPORT_ATTACHMENT_REVERSED_PASSPHRASE";

// The name of the variable that sets the number of connections.
inline constexpr const char* kJobsVar = "EXPORT_ATTACHMENT_JOBS";
inline constexpr int kMaxJobs = 64;

// What the command line asks for.
struct Options {
  bool help = false;
  bool version = false;
  RunOptions run;
};

// Reads the arguments (without the program name): --help, --version, --verify, and --jobs N,
// --jobs=N, -j N or -jN, which wins over EXPORT_ATTACHMENT_JOBS. An error names the argument or
// setting at fault in one line.
Status parseOptions(const std::vector<std::string>& args, const EnvLookup& env, Options* out);
