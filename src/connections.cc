#include "connections.h"

#include <utility>

#include "log.h"
#include "schema_transaction.h"

namespace {

// The server's messages: each a log line, escaped as every line is.
const ServerMessages kToTheLog{[](const std::string& text) { logMessage(text); }};

}  // namespace

Connections::~Connections() {
  if (opening_.joinable()) opening_.join();
}

Status Connections::open(const ConnSettings& settings) {
  settings_ = settings;
  return openDb(settings_, kToTheLog, &first_);
}

void Connections::openOthers(size_t n) {
  opening_ = std::thread([this, n] { openedStatus_ = openDbs(settings_, kToTheLog, n, &opened_); });
}

PGconn* Connections::counter() {
  join();
  if (!counterAsked_) {
    counterAsked_ = true;
    // Only a help: a refusal leaves the counting to the first connection, and says nothing.
    (void)openDb(settings_, kToTheLog, &counter_);
  }
  return counter_.get();
}

void Connections::join() {
  if (!opening_.joinable()) return;
  opening_.join();
  for (PgConn& c : opened_) others_.push_back(std::move(c));
  opened_.clear();
}

void Connections::closeCounter() {
  join();
  counter_.reset();
}

Status Connections::takeOthers(size_t n) {
  join();
  if (!openedStatus_.ok()) {
    // The refusal of those opened in the background: not asked again.
    Status refused = openedStatus_;
    openedStatus_ = Status();
    return refused;
  }
  return openDbs(settings_, kToTheLog, n, &others_);
}

Status Connections::share(const std::string& schema, const std::string& snapshot, size_t want,
                          std::vector<PGconn*>* conns, std::string* refusal) {
  *conns = {first_.get()};
  refusal->clear();
  if (want < 2) return Status();
  std::string literal;
  RETURN_IF_ERROR(quoteLiteral(first_.get(), snapshot, &literal));
  if (others_.size() + 1 < want && refused_.empty()) {
    // A server or role that allows fewer connections: the run goes on with those it has, and
    // asks for no more.
    Status s = takeOthers(want - 1);
    if (!s.ok()) refused_ = s.text().substr(0, s.text().find('\n'));
  }
  if (others_.size() + 1 < want) {
    *refusal = formatMessage(
        "Schema [%s] is exported over %d of %d connections: the server refused the others (%s)",
        {schema, others_.size() + 1, want, refused_});
    want = others_.size() + 1;
  }
  for (size_t i = 1; i < want; ++i) {
    PGconn* c = others_[i - 1].get();
    RETURN_IF_ERROR(beginReading(c, literal));
    conns->push_back(c);
  }
  return Status();
}
