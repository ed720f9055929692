/*
 * Builds a schema's folder path by plain concatenation, so the export has the name pass
 * schemaNameSafe() before using the path.
 */
#include "schema_folder.h"

#include "log.h"
#include "names.h"

std::string schemaFolderPath(const std::string& schema) { return "attachment/" + schema + "/"; }

bool schemaNameSafe(const std::string& schema) {
  std::string problem = nameProblem(schema, hostPlatform());
  if (problem.empty()) return true;
  logf("Schema [%s] not exported: not a safe folder name (%s)", {schema, problem});
  return false;
}
