#!/bin/sh
# A private CUPS scheduler for the printing tests and bench/print: its own
# configuration, socket and output folder below DIR (nothing of the
# machine's is touched), with one queue "kvpdf" (the default) whose backend
# writes each job's document to DIR/out/job-<id>.pdf.
#
#   private_cups.sh run DIR     prepares DIR, then becomes cupsd in the
#                               foreground on DIR/cups.sock (its process id
#                               is the scheduler's: end it to stop it)
#   private_cups.sh queue DIR   once DIR/cups.sock exists: adds the queue
#
# Needs root (the queue's backend runs as root, as CUPS runs such backends),
# cupsd, lpadmin and cups-filters' PDF printer description.
set -eu
cmd=${1:-}
dir=${2:-}
if [ -z "$dir" ]; then
  echo "usage: private_cups.sh run|queue DIR" >&2
  exit 2
fi
# From cups-filters: Chromium asks the printer's capabilities from its
# description (a queue without one cannot be printed to from Chromium).
ppd=/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd

case "$cmd" in
  run)
    mkdir -p "$dir/spool/tmp" "$dir/cache" "$dir/log" "$dir/state" "$dir/out" "$dir/serverbin/backend"
    cat >"$dir/cupsd.conf" <<CONF
Listen $dir/cups.sock
LogLevel warn
DefaultAuthType None
WebInterface No
Browsing No
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
    cat >"$dir/cups-files.conf" <<CONF
ServerRoot $dir
RequestRoot $dir/spool
CacheDir $dir/cache
StateDir $dir/state
TempDir $dir/spool/tmp
ErrorLog $dir/log/error_log
ServerBin $dir/serverbin
DataDir /usr/share/cups
CONF
    for part in filter daemon cgi-bin notifier monitor; do
      ln -sfn "/usr/lib/cups/$part" "$dir/serverbin/$part"
    done
    cat >"$dir/serverbin/backend/kvout" <<'BACKEND'
#!/bin/sh
if [ $# -eq 0 ]; then echo 'file kvout "Unknown" "Kestavion test output"'; exit 0; fi
dir=${DEVICE_URI#kvout:}
if [ $# -ge 6 ]; then cat "$6" > "$dir/job-$1.tmp"; else cat > "$dir/job-$1.tmp"; fi
mv "$dir/job-$1.tmp" "$dir/job-$1.pdf"
BACKEND
    # Run as root (mode 0700), as CUPS runs such backends.
    chmod 700 "$dir/serverbin/backend/kvout"
    chmod 777 "$dir/out"
    exec /usr/sbin/cupsd -f -c "$dir/cupsd.conf" -s "$dir/cups-files.conf"
    ;;
  queue)
    export CUPS_SERVER="$dir/cups.sock"
    lpadmin -p kvpdf -E -v "kvout:$dir/out" -P "$ppd"
    lpadmin -d kvpdf
    ;;
  *)
    echo "private_cups.sh: unknown command ${cmd}" >&2
    exit 2
    ;;
esac
