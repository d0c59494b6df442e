#!/bin/sh
# End-to-end check of the demo application and scripts/make-demo-root:
# lints every PHP file, builds a demo Install root, provisions a throw-away
# MariaDB on a free loopback port, imports the schema scripts the way the
# supervisor does, serves the application with `php -S` and its router, and
# checks the pages over HTTP on 127.0.0.1.
#
#   check_demo_app.sh <source-dir>
#
# Exit codes: 0 passed, 1 failed, 77 skipped (PHP with mysqli, MariaDB or curl
# missing).
set -u

src=${1:?usage: check_demo_app.sh <source-dir>}
SKIP=77

skip() { echo "SKIP: $*"; exit $SKIP; }
PHP=$(command -v php8.2 || command -v php || true)
[ -n "$PHP" ] || skip "php not installed"
"$PHP" -m 2>/dev/null | grep -qx mysqli || skip "php has no mysqli"
for p in /usr/sbin/mariadbd /usr/bin/mariadb /usr/bin/mariadb-admin /usr/bin/mariadb-install-db /usr/bin/php8.2; do
  [ -x "$p" ] || skip "$p not installed"
done
command -v curl >/dev/null 2>&1 || skip "curl not installed"

T=$(mktemp -d /tmp/kvdemo.XXXXXX) || exit 1
db_pid=""
php_pid=""

stop_pid() { # pid: TERM, wait up to 10 s, then KILL
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || return 0
  i=0
  while kill -0 "$1" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  kill -9 "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  return 0
}
cleanup() {
  stop_pid "$php_pid"
  stop_pid "$db_pid"
  rm -rf "$T"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect() { # name expected actual
  if [ "$2" = "$3" ]; then echo "ok: $1"; else fail "$1: expected '$2', got '$3'"; fi
}
show_logs() {
  for f in "$T/mariadbd.log" "$T/php_errors.log" "$T/install-db.log"; do
    [ -s "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }
  done
  return 0
}
finish() {
  if [ $failures -gt 0 ]; then show_logs; echo "$failures check(s) failed"; exit 1; fi
  echo "all checks passed"
  exit 0
}
free_port() {
  "$PHP" -r '$s = stream_socket_server("tcp://127.0.0.1:0"); echo explode(":", stream_socket_get_name($s, false))[1];'
}

# --- lint -------------------------------------------------------------------
for f in $(find "$src/demo" -name '*.php' | sort); do
  out=$("$PHP" -l "$f" 2>&1) || fail "php -l $f: $out"
done
sh -n "$src/scripts/make-demo-root" || fail "sh -n make-demo-root"

# --- make-demo-root ---------------------------------------------------------
R=$T/root
printf '#!/bin/sh\nexit 0\n' > "$T/fake-server"
"$src/scripts/make-demo-root" "$R" --server-binary "$T/fake-server" >/dev/null || fail "make-demo-root"
"$src/scripts/make-demo-root" "$R" --server-binary "$T/fake-server" >/dev/null || fail "make-demo-root, second run"
expect "php link" /usr/bin/php8.2 "$(readlink "$R/php/php")"
expect "mariadbd link" /usr/sbin/mariadbd "$(readlink "$R/mariadb/bin/mariadbd")"
for t in mariadb mariadb-admin mariadb-install-db; do
  expect "$t link" "/usr/bin/$t" "$(readlink "$R/mariadb/bin/$t")"
done
for f in app/public/index.php app/app/bootstrap.php router.php data/m_init.dat data/m_core.dat data/m_seed.dat; do
  [ -f "$R/$f" ] || fail "Install root lacks $f"
done
[ -f "$R/kestavion-server" ] && [ ! -L "$R/kestavion-server" ] && [ -x "$R/kestavion-server" ] \
  || fail "kestavion-server is not an executable copy"
if "$src/scripts/make-demo-root" "$T/bundled" --bundle "$T/no-such-packer" 2>/dev/null; then
  fail "--bundle with a missing packer succeeded"
fi
[ -e "$T/bundled/app_bundle.kvpk" ] && fail "a bundle appeared without a packer"
[ $failures -eq 0 ] || finish

# --- MariaDB ----------------------------------------------------------------
data=$R/mariadb/data
sock=$T/s
as_root=""
[ "$(id -u)" -eq 0 ] && as_root="--user=root"
mkdir -p "$T/dbtmp"
"$R/mariadb/bin/mariadb-install-db" --no-defaults --datadir="$data" --tmpdir="$T/dbtmp" --skip-test-db $as_root \
  >"$T/install-db.log" 2>&1 || { fail "mariadb-install-db"; finish; }

# The root account at 127.0.0.1 gets a fresh random password, set through a
# server that starts without grant checks (as the supervisor's first run does).
pw=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
db_port=""
for attempt in 1 2 3; do
  db_port=$(free_port)
  "$R/mariadb/bin/mariadbd" --no-defaults --datadir="$data" --tmpdir="$T/dbtmp" --socket="$sock" --port="$db_port" \
    --bind-address=127.0.0.1 --skip-name-resolve --skip-grant-tables --pid-file="$T/mariadbd.pid" \
    $as_root >"$T/mariadbd.log" 2>&1 &
  db_pid=$!
  i=0
  while [ $i -lt 150 ] && kill -0 "$db_pid" 2>/dev/null; do
    "$R/mariadb/bin/mariadb" --no-defaults --socket="$sock" -e 'SELECT 1' >/dev/null 2>&1 && break
    sleep 0.1; i=$((i + 1))
  done
  "$R/mariadb/bin/mariadb" --no-defaults --socket="$sock" -e 'SELECT 1' >/dev/null 2>&1 && break
  stop_pid "$db_pid"; db_pid=""
done
[ -n "$db_pid" ] || { fail "mariadbd did not start"; finish; }
printf "FLUSH PRIVILEGES; CREATE USER 'root'@'127.0.0.1' IDENTIFIED BY '%s'; GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;\n" "$pw" \
  | "$R/mariadb/bin/mariadb" --no-defaults --socket="$sock" || { fail "creating root@127.0.0.1"; finish; }

# Client runs as the supervisor makes them: TCP on the port, password in MYSQL_PWD.
client() { MYSQL_PWD=$pw "$R/mariadb/bin/mariadb" --no-defaults --user=root --port="$db_port" "$@"; }
probe() { client -e 'SELECT 1 FROM ospos.ospos_people LIMIT 1' >/dev/null 2>&1; echo $?; }
sql() { client ospos -N -B -e "$1" 2>&1; }

client <"$R/data/m_init.dat" >/dev/null 2>&1; expect "m_init.dat runs" 0 $?
expect "not initialised before the import" 1 "$(probe)"
client ospos <"$R/data/m_core.dat" >/dev/null 2>&1; expect "m_core.dat imports" 0 $?
client ospos <"$R/data/m_seed.dat" >/dev/null 2>&1; expect "m_seed.dat imports" 0 $?
expect "initialised after the import" 0 "$(probe)"
client <"$R/data/m_init.dat" >/dev/null 2>&1; expect "m_init.dat runs again" 0 $?
client ospos <"$R/data/m_core.dat" >/dev/null 2>&1; expect "m_core.dat runs again" 0 $?
client ospos <"$R/data/m_seed.dat" >/dev/null 2>&1; expect "m_seed.dat runs again" 0 $?
expect "seeded people, once" 3 "$(sql 'SELECT COUNT(*) FROM ospos_people')"
expect "seeded sales, once" 2 "$(sql 'SELECT COUNT(*) FROM ospos_sales')"
[ $failures -eq 0 ] || finish

# --- PHP --------------------------------------------------------------------
mkdir -p "$T/sessions"
php_port=""
start_php() { # extra environment assignments as arguments
  for attempt in 1 2 3; do
    php_port=$(free_port)
    (cd "$R/app" && exec env CI_ENVIRONMENT=production MYSQL_HOST_NAME=127.0.0.1 MYSQL_USERNAME=root \
      MYSQL_PASSWORD="$pw" MYSQL_DB_NAME=ospos MYSQL_PORT="$db_port" KESTAVION_APP_DIR="$R" "$@" \
      "$R/php/php" -d display_errors=Off -d log_errors=On -d error_log="$T/php_errors.log" \
      -d session.save_path="$T/sessions" -S "127.0.0.1:$php_port" -t "$R/app/public" "$R/router.php" \
      >/dev/null 2>&1) &
    php_pid=$!
    i=0
    while [ $i -lt 100 ] && kill -0 "$php_pid" 2>/dev/null; do
      curl -s -o /dev/null "http://127.0.0.1:$php_port/style.css" && return 0
      sleep 0.1; i=$((i + 1))
    done
    stop_pid "$php_pid"; php_pid=""
  done
  return 1
}
start_php || { fail "php -S did not start"; finish; }

jar=$T/cookies
code() { # path [curl options]: the status, then the redirect target if any
  p=$1; shift
  curl -s --max-time 15 --path-as-is -b "$jar" -c "$jar" -o /dev/null -w '%{http_code}%{redirect_url}' "$@" \
    "http://127.0.0.1:$php_port$p" | sed "s#http://127.0.0.1:$php_port##"
}
page() { curl -s --max-time 15 -b "$jar" -c "$jar" "http://127.0.0.1:$php_port$1"; }
token() { page "$1" | sed -n 's/.*name="csrf" value="\([0-9a-f]*\)".*/\1/p'; }
warmup_routes="/home /sales4 /receivings4 /products2 /sales/manage /receivings4/manage /config"

# Anonymous visitor.
while read -r path want; do
  expect "GET $path" "$want" "$(code "$path")"
done <<EOF
/health/ready 200
/login 200
/ 302/home
/style.css 200
/nope 404
/index.php 404
/../../etc/passwd 404
/%2e%2e/router.php 404
EOF
for r in $warmup_routes; do expect "GET $r signed out" 302/login "$(code "$r")"; done
expect "GET /logout" 405 "$(code /logout)"

# First account, only with a valid form token and a sound password.
tok=$(token /login)
[ -n "$tok" ] || fail "no form token on /login"
expect "setup with a bad token" 400 "$(code /login -d csrf=bad -d action=setup -d first_name=Eve \
  -d username=eve -d password=secret-pass -d password2=secret-pass)"
expect "setup with a short password" 422 "$(code /login -d csrf="$tok" -d action=setup -d first_name=Eve \
  -d username=eve -d password=short -d password2=short)"
expect "setup" 303/home "$(code /login -d csrf="$tok" -d action=setup --data-urlencode 'first_name=Eve <b>' \
  -d username=eve -d password=secret-pass -d password2=secret-pass)"
expect "one employee" 1 "$(sql 'SELECT COUNT(*) FROM ospos_employees')"
page /home | grep -q 'Welcome, Eve &lt;b&gt;' || fail "name on /home not escaped"
for r in $warmup_routes; do expect "GET $r signed in" 200 "$(code "$r")"; done

# Sales: add rows through prepared statements; output escaped.
page /sales4 | grep -q 'Ada Lindqvist' || fail "seeded sale missing on /sales4"
tok=$(token /sales4)
evil="<script>x</script>'; DROP TABLE ospos_sales; --"
expect "add sale" 303/sales4 "$(code /sales4 -d csrf="$tok" -d item_id=3 -d quantity=2 -d customer_id=2 \
  --data-urlencode "comment=$evil")"
expect "add sale without customer" 303/sales4 "$(code /sales4 -d csrf="$tok" -d item_id=4 -d quantity=1 -d customer_id=)"
expect "sale with quantity 0" 422 "$(code /sales4 -d csrf="$tok" -d item_id=4 -d quantity=0)"
expect "sale of an unknown item" 422 "$(code /sales4 -d csrf="$tok" -d item_id=99 -d quantity=1)"
expect "sale without token" 400 "$(code /sales4 -d item_id=4 -d quantity=1)"
expect "sales stored" 4 "$(sql 'SELECT COUNT(*) FROM ospos_sales')"
expect "comment stored as text" "$evil" "$(sql 'SELECT comment FROM ospos_sales WHERE item_id = 3')"
expect "stock reduced" 13 "$(sql 'SELECT quantity FROM ospos_items WHERE item_id = 3')"
listing=$(page /sales4)
printf "%s\n" "$listing" | grep -q '&lt;script&gt;x&lt;/script&gt;&apos;; DROP TABLE' || fail "comment not escaped on /sales4"
printf "%s\n" "$listing" | grep -q '<script>' && fail "raw script tag on /sales4"

# Signing out and in.
tok=$(token /home)
expect "sign out" 303/login "$(code /logout -d csrf="$tok")"
expect "GET /home signed out" 302/login "$(code /home)"
tok=$(token /login)
expect "wrong password" 401 "$(code /login -d csrf="$tok" -d action=login -d username=eve -d password=wrong-pass)"
expect "second setup refused" 409 "$(code /login -d csrf="$tok" -d action=setup -d first_name=M \
  -d username=mallory -d password=secret-pass -d password2=secret-pass)"
expect "sign in" 303/home "$(code /login -d csrf="$tok" -d action=login -d username=eve -d password=secret-pass)"

# Code unpacked elsewhere: the installed app/app is gone, KESTAVION_APP_PATH names it.
stop_pid "$php_pid"; php_pid=""
mkdir -p "$T/rt"
mv "$R/app/app" "$T/rt/app"
start_php KESTAVION_APP_PATH="$T/rt/app" || { fail "php -S did not start with KESTAVION_APP_PATH"; finish; }
expect "runtime tree: /health/ready" 200 "$(code /health/ready)"
page /config | grep -q 'unpacked runtime tree' || fail "/config does not report the runtime tree"

# Database gone: not ready.
stop_pid "$db_pid"; db_pid=""
expect "/health/ready without a database" 503 "$(code /health/ready)"
expect "/home without a database" 503 "$(code /home)"

finish
