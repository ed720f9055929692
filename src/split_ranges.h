// The ranges of a schema's export order that several connections sharing one snapshot fetch at
// once: cut by content size, from the sizes alone.
#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <string>
#include <vector>

#include "record_query.h"
#include "status.h"

// Cuts the records of `quotedSchema`, whose stored files' table is `files`, into at most `ranges`
// ranges of the export order of about the same content size, reading the sizes only (of a sample
// of a large table), never the content. Sets `*bounds` to the upper bounds (SQL literals) of all
// ranges but the last, in order; empty when the schema is too small to be worth cutting. Rows of
// one stored file always stay in one range.
Status splitRanges(PGconn* conn, const std::string& quotedSchema, const FilesTable& files,
                   size_t ranges, std::vector<std::string>* bounds);
