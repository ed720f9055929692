// export-attachment: writes the file attachments kept in a PostgreSQL database as ordinary files
// below the working folder.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "export_attachment.h"
#include "fatal.h"
#include "fs.h"
#include "platform.h"
#include "security_check.h"
#include "settings.h"
#include "version.h"

namespace {

// Adjacent literals join into one string. The defaults, ranges and exit statuses are repeated here
// as plain text, so a change to any of them has to be made here too.
const char kHelp[] =
    "Usage: export-attachment [--jobs N] [--verify] [--list] [-n PATTERN]... [-N PATTERN]...\n"
    "\n"
    "Writes every attachment stored in the schemas that hold tb_files and tb_allegati into\n"
    "attachment/<schema>/<guid>.<extension> below the working folder. Files that exist are never\n"
    "rewritten. Asks for the pass phrase first; progress goes to standard error.\n"
    "\n"
    "Options:\n"
    "  -j N, --jobs N  fetch each schema over N connections at once (1 to 64; default 1,\n"
    "                  or EXPORT_ATTACHMENT_JOBS); the log is the same as with one\n"
    "  --verify        compare every file already there byte for byte with its record\n"
    "                  (this reads all the content); by default a file of the size its\n"
    "                  record's stored length allows is taken as exported\n"
    "  -n PATTERN, --schema PATTERN\n"
    "                  export only the schemas that match (repeatable; as pg_dump reads a\n"
    "                  pattern: * any characters, ? one, letters folded to lower case\n"
    "                  unless in double quotes)\n"
    "  -N PATTERN, --exclude-schema PATTERN\n"
    "                  leave out the schemas that match (repeatable; wins over -n)\n"
    "  --list          write nothing: per schema, how many files are there and how many\n"
    "                  a run would write, of about how many bytes, and the space free\n"
    "  --help          show this text\n"
    "  --version       show the version\n"
    "\n"
    "Settings (environment):\n"
    "  PGHOST (127.0.0.1)  PGPORT (63666)  PGUSER (postgres)  PGDATABASE (KOVA)\n"
    "  PGSSLMODE (disable)  PGPASSWORD (none: libpq's password file applies)\n"
    "  EXPORT_ATTACHMENT_REVERSED_PASSPHRASE  the pass phrase, reversed (required)\n"
    "  EXPORT_ATTACHMENT_JOBS  connections per schema, as --jobs (1)\n"
    "\n"
    "Exit status: 0 complete, 1 not confirmed, 2 database error, 3 some schema or record not\n"
    "exported, 64 wrong usage.\n";

}  // namespace

// Wrong usage, --help and --version all return before securityCheck(), so none of them goes
// through it.
int main(int argc, char** argv) {
  initProcess();
  Options options;
  Status parsed =
      parseOptions(std::vector<std::string>(argv + 1, argv + argc), processEnv, &options);
  // Tested before any field of options is read: a parse failure wins over --help and --version.
  if (!parsed.ok()) {
    std::fprintf(stderr, "export-attachment: %s\n", parsed.text().c_str());
    return kExitUsage;
  }
  // Help wins when --version is given as well.
  if (options.help) {
    std::fputs(kHelp, stdout);
    return kExitComplete;
  }
  if (options.version) {
    std::printf("export-attachment %s\n", kVersion);
    return kExitComplete;
  }
  std::printf("Ver %s\n", kVersion);
  // Standard output may be buffered when it is not a terminal; without the flush the version could
  // appear after what is written to standard error, or be lost if the process ends abruptly.
  std::fflush(stdout);
  // Gives back no result to test: the run below starts only if this call returns.
  securityCheck();
  // Has to come before the run, which creates the temporaries. Unset leaves the default alone; "1"
  // forces named ones, and any other value, such as "true", passes false.
  if (const char* named = std::getenv("EXPORT_ATTACHMENT_NAMED_TEMPORARIES")) {
    useNamedTemporaries(std::strcmp(named, "1") == 0);
  }
  ExportAttachment run(options.run);
  // The result becomes the exit status of the process, so it has to keep to the values listed in
  // kHelp.
  return run.Export();
}
