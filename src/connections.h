// The run's connections: the first one, which does every statement but the reading of rows; the
// others, opened in the background once the first is, that read a schema's rows with it in one
// shared snapshot; and one that counts a schema's records in that snapshot while they come. A
// server that refuses some of them leaves the run with those it has. Only the deciding thread
// calls it.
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
  // The connection that counts a schema while its rows come, opened on the first call, once the
  // others are (so that a role's connection limit serves the readers first); null when the
  // server refused it (the run then counts on the first).
  PGconn* counter();
  // Whether counter() would return at once.
  bool counterAtHand() const { return counterAsked_; }
  // Closes the counter, which is no longer needed: its descriptor and its server process are
  // given back.
  void closeCounter();

  // The first connection; null until open() has succeeded. It stays open until the process ends.
  PGconn* first() const { return first_.get(); }

  // Sets `*conns` to the connections that read `schema`: the first one, whose transaction is
  // begun and has exported `snapshot`, and up to `want` - 1 others, each in a transaction that
  // adopts it. With fewer, because the server refuses more, `*refusal` is set to the line that
  // says so (empty otherwise), for the caller to log, and no more are asked for in this run.
  Status share(const std::string& schema, const std::string& snapshot, size_t want,
               std::vector<PGconn*>* conns, std::string* refusal);

 private:
  // Waits for the connections being opened, and keeps them.
  void join();
  // Makes `others_` hold at least `n` open connections.
  Status takeOthers(size_t n);

  ConnSettings settings_;
  PgConn first_;
  std::vector<PgConn> others_;
  // Each connection costs a round of authentication: the others open while the first works.
  std::thread opening_;
  std::vector<PgConn> opened_;  // by `opening_`, until join()
  Status openedStatus_;
  PgConn counter_;
  bool counterAsked_ = false;  // counter() has opened it, or was refused
  std::string refused_;        // the first line of the server's refusal, once it has refused one
};
