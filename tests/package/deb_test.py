#!/usr/bin/env python3
"""The Linux package end to end: made from the demo application, installed
with dpkg, run by an ordinary user made for the test (a first start, a warm
start, --stop), upgraded to a second version (new code, the user's data and
password kept), purged (nothing left under /usr, the user's data untouched).

    deb_test.py SOURCE_DIR PROGRAM_DIR

Needs root (dpkg; the throwaway user runs through setpriv), as the CI has.
Whatever it installed is purged at the end, even when a check fails.
Exit 77: skipped (not root, or a tool is missing).
"""
import os, pwd, grp, random, re, shutil, signal, stat, subprocess, sys, tempfile, time, urllib.request

NAME = "kv-test-pos"
TITLE = "KV Test POS"


def skip(why):
    print("skipped: " + why)
    sys.exit(77)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)
    print("ok: " + what)


def free_uid():
    for _ in range(4000):
        uid = 61000 + random.randrange(4000)
        try:
            pwd.getpwuid(uid)
            continue
        except KeyError:
            pass
        try:
            grp.getgrgid(uid)
            continue
        except KeyError:
            return uid
    skip("no unused uid")


class User:
    def __init__(self, base):
        self.uid = free_uid()
        self.home = os.path.join(base, "home")
        os.makedirs(self.home, mode=0o700)
        os.chown(self.home, self.uid, self.uid)
        self.root = os.path.join(self.home, ".local/share", NAME)
        self.log = os.path.join(self.root, "tmp/kestavion_server.log")

    def env(self):
        return {"HOME": self.home, "PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LANG": "C.UTF-8",
                "KESTAVION_DISABLE_LAN": "1", "KESTAVION_HEADLESS": "1"}

    def command(self, args):
        return ["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.uid, "--clear-groups", "--",
                "/usr/bin/env", "-i"] + ["%s=%s" % kv for kv in self.env().items()] + args

    def run(self, args, timeout=120):
        return subprocess.run(self.command(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=timeout)

    def start(self):
        return subprocess.Popen(self.command(["/usr/bin/" + NAME]), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)

    def kill_everything(self):
        subprocess.run(["pkill", "-KILL", "-U", str(self.uid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def log_text(user):
    try:
        with open(user.log, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_ready(user, p, seen_before, timeout=240):
    """The address of the newest "Ready at" line after `seen_before` lines."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        lines = [l for l in log_text(user).splitlines() if "] Ready at " in l]
        if len(lines) > seen_before:
            return lines[-1].split("] Ready at ", 1)[1].strip()
        if p.poll() is not None:
            raise Failure("the program ended before it was ready:\n" + p.stdout.read() + log_text(user)[-3000:])
        time.sleep(0.3)
    raise Failure("not ready within %d s:\n%s" % (timeout, log_text(user)[-3000:]))


def ready_count(user):
    return sum(1 for l in log_text(user).splitlines() if "] Ready at " in l)


def http_status(address):
    try:
        with urllib.request.urlopen(address, timeout=10) as r:
            return r.status, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, ""


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def build_package(src, programs, app, version, out):
    run([os.path.join(src, "scripts/package"), "deb", "--name", TITLE, "--version", version, "--app", app,
         "--data", os.path.join(src, "demo/data"), "--router", os.path.join(src, "demo/router.php"), "--out", out,
         "--program-dir", programs])
    deb = os.path.join(out, "%s_%s_amd64.deb" % (NAME, version))
    check(os.path.isfile(deb), "the package %s was written" % os.path.basename(deb))
    return deb


def installed():
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", NAME], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    return "installed" in r.stdout


def start_and_stop(user, stop_with_command):
    before = ready_count(user)
    p = user.start()
    try:
        address = wait_ready(user, p, before)
        status, body = http_status(address)
        check(status == 200, "the application answers at %s" % address)
        if stop_with_command:
            r = user.run(["/usr/bin/" + NAME, "--stop"])
            check(r.returncode == 0, "--stop as the user stops it (%s)" % r.stdout.strip())
        else:
            p.send_signal(signal.SIGTERM)
        check(p.wait(90) == 0, "the program ended with status 0")
        return address, body
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    src, programs = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0:
        skip("installing a package needs root (the CI runs as root)")
    for tool in ("dpkg", "dpkg-deb", "dpkg-shlibdeps", "fakeroot", "setpriv", "lintian"):
        if shutil.which(tool) is None:
            skip(tool + " is not installed (scripts/setup installs it)")
    if installed():
        raise SystemExit("%s is installed already: purge it first (dpkg --purge %s)" % (NAME, NAME))

    base = tempfile.mkdtemp(prefix="kv-deb-test-", dir=os.environ.get("KV_TEST_TMP"))
    os.chmod(base, 0o755)
    user = None
    try:
        # Version 1 is the demo application; version 2 adds a page.
        app2 = os.path.join(base, "app2")
        shutil.copytree(os.path.join(src, "demo/app"), app2)
        with open(os.path.join(app2, "public/version2.txt"), "w") as f:
            f.write("second version\n")
        deb1 = build_package(src, programs, os.path.join(src, "demo/app"), "1.0.0", os.path.join(base, "out"))
        deb2 = build_package(src, programs, app2, "1.1.0", os.path.join(base, "out"))

        lint = subprocess.run(["lintian", "--fail-on", "error,warning", deb1], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        check(lint.returncode == 0, "lintian finds no error or warning\n" + lint.stdout)
        extract = os.path.join(base, "extract")
        run(["dpkg-deb", "-x", deb1, extract])
        desktop = [os.path.join(extract, "usr/share/applications", n)
                   for n in os.listdir(os.path.join(extract, "usr/share/applications"))]
        if shutil.which("desktop-file-validate"):
            r = subprocess.run(["desktop-file-validate"] + desktop, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True)
            check(r.returncode == 0 and not r.stdout.strip(), "desktop-file-validate is clean " + r.stdout)
        with open(desktop[0]) as f:
            check("StartupWMClass=kestavion\n" in f.read(), "the desktop entry names the window's class")
        if shutil.which("appstreamcli"):
            meta = os.path.join(extract, "usr/share/metainfo")
            r = subprocess.run(["appstreamcli", "validate", "--no-net"] +
                               [os.path.join(meta, n) for n in os.listdir(meta)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            check(r.returncode == 0, "appstreamcli validate passes " + r.stdout)

        r = subprocess.run(["dpkg", "-i", deb1], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        check(r.returncode == 0, "dpkg -i installs version 1 " + r.stdout)
        for path in ("/usr/bin/" + NAME, "/usr/lib/%s/kestavion-server" % NAME, "/usr/share/%s/app/public" % NAME,
                     "/usr/lib/systemd/user/%s.service" % NAME, "/usr/share/man/man1/%s.1.gz" % NAME):
            check(os.path.exists(path), path + " is installed")

        user = User(base)
        r = user.run(["/usr/bin/" + NAME, "--version"])
        check(r.returncode == 0 and r.stdout.startswith("Kestavion Server "), "--version: " + r.stdout.strip())
        check(not os.path.exists(user.root), "--version makes no installation")

        # First start: the user's Install root is made, owner only.
        start_and_stop(user, stop_with_command=True)
        for rel, want in (("", 0o700), ("mariadb/data", 0o700), ("tmp", 0o700), ("kestavion.conf", 0o600)):
            check(mode(os.path.join(user.root, rel)) == want, "%s has mode %o" % (rel or "the Install root", want))
        check(os.lstat(user.root).st_uid == user.uid, "the Install root belongs to the user")
        check(os.readlink(os.path.join(user.root, "php/php")) == "/usr/bin/php", "php/php links to the system's php")
        with open(os.path.join(user.root, "kestavion.conf")) as f:
            conf = f.read()
        password = re.search(r"^db_root_password = (\S+)$", conf, re.M)
        check(password is not None, "the first start wrote a password")

        # Warm start, stopped by the service manager's signal.
        address, _ = start_and_stop(user, stop_with_command=False)

        # Version 2 over it: the code refreshed, the data and the password kept.
        r = subprocess.run(["dpkg", "-i", deb2], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        check(r.returncode == 0, "dpkg -i upgrades to version 2 " + r.stdout)
        before = ready_count(user)
        p = user.start()
        try:
            address = wait_ready(user, p, before)
            status, body = http_status(address.rstrip("/") + "/version2.txt")
            check(status == 200 and "second version" in body, "the upgrade's new page is served")
            p.send_signal(signal.SIGTERM)
            check(p.wait(90) == 0, "the upgraded program ended with status 0")
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        with open(os.path.join(user.root, "kestavion.conf")) as f:
            check(password.group(0) in f.read(), "the password survived the upgrade")
        check(log_text(user).count("First run: setting root password") == 1,
              "the database survived the upgrade (only the very first start made one)")
        check(log_text(user).count("] Ready at ") == 3, "three starts reached Ready at")

        r = subprocess.run(["dpkg", "--purge", NAME], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        check(r.returncode == 0, "dpkg --purge removes it " + r.stdout)
        for path in ("/usr/bin/" + NAME, "/usr/lib/" + NAME, "/usr/share/" + NAME, "/usr/share/doc/" + NAME,
                     "/usr/lib/systemd/user/%s.service" % NAME):
            check(not os.path.lexists(path), path + " is gone")
        check(os.path.exists(os.path.join(user.root, "mariadb/data/.kestavion_pw_ok")),
              "the user's data is untouched by the purge")
        print("PASS")
        return 0
    except Failure as e:
        print("FAIL: %s" % e)
        return 1
    finally:
        if user:
            user.kill_everything()
        if installed():
            subprocess.run(["dpkg", "--purge", NAME], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
