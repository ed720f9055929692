# Shared by the scripts: installing what is missing, building, and a throwaway PostgreSQL server.
# shellcheck shell=bash

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
    echo "need root (or sudo) to run: $*" >&2
    return 1
  fi
}

# Installs the Debian packages named that are not installed yet.
need_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} = 0 ] && return 0
  echo "installing: ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

need_build_packages() {
  need_packages cmake ninja-build g++ libpq-dev libgtest-dev libgmock-dev postgresql \
    python3 tmux time procps
}

# The project's version, typed once in CMakeLists.txt.
project_version() {
  sed -n 's/^project(export-attachment VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt"
}

# Builds into $1 (default build) with the remaining arguments passed to cmake.
build() {
  local dir="${1:-build}"
  shift || true
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$ROOT/$dir"
}

pg_bindir() {
  ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1
}

# Runs a command as the server's owner (the postgres user when we are root).
as_pg() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# Starts a throwaway server on 127.0.0.1:$1 with password authentication, and exports PGHOST,
# PGPORT, PGUSER, PGPASSWORD and PG_DATA_DIR for the caller. pg_stop ends it.
pg_start() {
  local port="$1" bin
  bin="$(pg_bindir)"
  [ -x "$bin/initdb" ] || { echo "no PostgreSQL server found" >&2; return 1; }
  PG_BASE_DIR="$(mktemp -d /tmp/export-attachment-pg.XXXXXX)"
  export PG_DATA_DIR="$PG_BASE_DIR/data"
  export PGPASSWORD
  PGPASSWORD="pw-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  printf '%s\n' "$PGPASSWORD" >"$PG_BASE_DIR/pwfile"
  [ "$(id -u)" = 0 ] && chown -R postgres: "$PG_BASE_DIR"
  chmod 700 "$PG_BASE_DIR"
  as_pg "$bin/initdb" -D "$PG_DATA_DIR" -U postgres --auth=scram-sha-256 \
    --pwfile="$PG_BASE_DIR/pwfile" -E UTF8 --locale=C.UTF-8 >"$PG_BASE_DIR/initdb.log" 2>&1 || {
    cat "$PG_BASE_DIR/initdb.log" >&2
    return 1
  }
  as_pg "$bin/pg_ctl" -D "$PG_DATA_DIR" -l "$PG_BASE_DIR/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$PG_BASE_DIR -c fsync=off" \
    start >/dev/null || {
    cat "$PG_BASE_DIR/server.log" >&2
    return 1
  }
  export PGHOST=127.0.0.1 PGPORT="$port" PGUSER=postgres PG_BIN="$bin"
}

pg_stop() {
  [ -n "${PG_DATA_DIR:-}" ] || return 0
  as_pg "$PG_BIN/pg_ctl" -D "$PG_DATA_DIR" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$PG_BASE_DIR"
  PG_DATA_DIR=
}

# A TCP port on 127.0.0.1 that nothing listens on.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
