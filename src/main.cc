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

namespace {

const char kHelp[] =
    "Usage: export-attachment\n"
    "\n"
    "Writes every attachment stored in the schemas that hold tb_files and tb_allegati into\n"
    "attachment/<schema>/<guid>.<extension> below the working folder. Files that exist are never\n"
    "rewritten. Asks for the pass phrase first; progress goes to standard error.\n"
    "\n"
    "Settings (environment):\n"
    "  PGHOST (127.0.0.1)  PGPORT (63666)  PGUSER (postgres)  PGDATABASE (KOVA)\n"
    "  PGSSLMODE (disable)  PGPASSWORD (none: libpq's password file applies)\n"
    "  EXPORT_ATTACHMENT_REVERSED_PASSPHRASE  the pass phrase, reversed (required)\n"
    "\n"
    "Exit status: 0 complete, 1 not confirmed, 2 database error, 3 some schema or record not\n"
    "exported, 64 wrong usage.\n";

}  // namespace

int main(int argc, char** argv) {
  initProcess();
  if (argc > 1) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
      std::fputs(kHelp, stdout);
      return kExitComplete;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      std::fputs("export-attachment 1.0.3\n", stdout);
      return kExitComplete;
    }
    std::fprintf(stderr,
                 "export-attachment: unexpected argument '%s' (it takes none; see --help)\n",
                 argv[1]);
    return kExitUsage;
  }
  std::fputs("Ver 1.0.3\n", stdout);
  std::fflush(stdout);
  securityCheck();
  if (const char* named = std::getenv("EXPORT_ATTACHMENT_NAMED_TEMPORARIES")) {
    useNamedTemporaries(std::strcmp(named, "1") == 0);
  }
  ExportAttachment run;
  return run.Export();
}
