// What the operator asks of a run: a value, read from the command line once.
#pragma once

#include <string>
#include <vector>

struct RunOptions {
  int jobs = 1;         // connections that fetch a schema's rows at once
  bool verify = false;  // compare the content of files already there
  bool list = false;    // only say what a run would write
  // Schema patterns, as pg_dump reads them: only schemas that match one of `schemas` (when any
  // is given), and none of `excluded`.
  std::vector<std::string> schemas, excluded;
};
