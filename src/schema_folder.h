// A schema's folder in the export tree, and the check of its name that the export and --list
// share.
#pragma once

#include <string>

// The folder of `schema`'s files, relative to the working folder: "attachment/<schema>/".
std::string schemaFolderPath(const std::string& schema);

// Whether `schema` can be a folder name on this platform; when not, logs the line that says the
// schema is not exported, and why.
bool schemaNameSafe(const std::string& schema);
