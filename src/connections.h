// The run's connections: the first one, which does every statement but the reading of rows, and
// the others, opened in the background once the first is, that read a schema's rows with it in
// one shared snapshot. A server that refuses some of them leaves the run with those it has.
// Only the deciding thread calls it.
#pragma once

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "db.h"
#include "settings.h"
#include "status.h"

class Connections {
 public:
  Connections() = default;
  ~Connections();  // waits for the connections still opening
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Opens the first connection for `settings`. The error carries libpq's message.
  Status open(const ConnSettings& settings);
  // After open(): starts opening `n` more in the background, for share() to take.
  void openOthers(size_t n);

  // The first connection; null until open() has succeeded. It stays open until the process ends.
  PGconn* first() const { return first_.get(); }

  // Sets `*conns` to the connections that read `schema`: the first one, whose transaction is
  // begun and has exported `snapshot`, and up to `want` - 1 others, each in a transaction that
  // adopts it. With fewer, because the server refuses more, a line says so and no more are asked
  // for in this run.
  Status share(const std::string& schema, const std::string& snapshot, size_t want,
               std::vector<PGconn*>* conns);

 private:
  // Makes `others_` hold at least `n` open connections.
  Status takeOthers(size_t n);

  ConnSettings settings_;
  PgConn first_;
  std::vector<PgConn> others_;
  // Each connection costs a round of authentication: the others open while the first works.
  std::thread opening_;
  std::vector<PgConn> opened_;  // by `opening_`, until takeOthers() joins it
  Status openedStatus_;
  std::string refused_;  // the first line of the server's refusal, once it has refused one
};
