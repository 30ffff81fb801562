#!/usr/bin/python3
"""orvel-agent-setup as an admin runs it, under a real systemd manager.

The built agent, check and setup command and the packaged unit are installed
where the package puts them, inside the namespaces of tests/systemd/manager;
orvel-sim --tls on 127.0.0.1 plays a router with a certificate of its own and
a server under a certificate that --ca-file trusts. Every setup runs under
strace, which records each program it starts with its arguments and
environment: neither secret may be among them. Covered: without a terminal
(standard input closed or empty: an error at once, nothing written), usage
errors (option words the agent would ignore, a password in an address),
secret and CA files refused at once (a NUL byte, UTF-16, too large, not a
regular file), an unattended setup to samples flowing, the refusal to
replace, a wrong pin and a failing check each leaving the previous files as
they were, on a terminal of the test's own the secrets asked without echo and
the router's key asked about (trusted, refused), the router reached before
any secret is asked for and a mistyped address asked again, a server away
kept with --keep-if-server-away, a setup killed during its check, --no-start,
removal, and the package's postinst (upgrade, reinstall), prerm and postrm.

    setup_test.py BUILD    (a build directory with orvel-agent,
                            orvel-agent-check and orvel-sim)

Exit status 77 (a skip) where the manager cannot run (not root...); with
ORVEL_SYSTEMD_REQUIRED=1 that is a failure instead.
"""

import fcntl
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MANAGER = os.path.join(SRC, "tests/systemd/manager")

# The simulator's router takes this user and password, its server this
# token. Characters that the settings file must quote, and that a shell
# would take apart, are in them on purpose.
USER = 'ad"m$in'
PASSWORD = "pw Se\"cr$et'1\\ü`x`"
TOKEN = "tok-Setup-7f3a"
WRONG_PASSWORD = "pw-Wrong-Setup-2"
OTHER_PIN = "sha256//" + "A" * 43 + "="

# Generous bounds that only catch hangs.
RUN_BOUND = 180
FAIL_FAST_BOUND = 10
SIM_BOUND = 20

CONFIG_DIR = "/etc/orvel-agent"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class Failed(Exception):
    pass


def check(condition, message, *context):
    if not condition:
        raise Failed(message + "".join("\n--- " + str(c) for c in context))


def hex_unescaped(log):
    """strace -xx writes every byte of a string as \\xNN: the bytes again."""
    return re.sub(rb"\\x([0-9a-f]{2})", lambda m: bytes([int(m.group(1), 16)]), log)


class Run:
    def __init__(self, status, out, err, seconds, trace):
        self.status = status
        self.out = out
        self.err = err
        self.seconds = seconds
        self.trace = trace
        self.programs = []  # the paths that it and its children executed

    def __str__(self):
        return "status %s after %.2f s\nstdout:\n%s\nstderr:\n%s" % (
            self.status, self.seconds, self.out, self.err)


class Harness:
    def __init__(self, build, work):
        self.build = build
        self.work = work
        self.run_dir = os.path.join(work, "manager")
        self.started = False
        self.sim = None
        self.sim_out = os.path.join(work, "sim.out")
        self.traces = 0
        self.router = self.server = self.pin = ""

    # ---- the manager and the simulator ----

    def start(self):
        status = subprocess.run([MANAGER, "start", self.run_dir, "--owner", str(os.getpid())]).returncode
        if status == 77:
            return 77
        check(status == 0, "the manager did not start")
        self.started = True
        return 0

    def stop(self):
        status = 0
        if self.sim is not None:
            self.sim.send_signal(signal.SIGTERM)
            try:
                self.sim.wait(SIM_BOUND)
            except subprocess.TimeoutExpired:
                self.sim.kill()
                self.sim.wait()
        if self.started:
            status = subprocess.run([MANAGER, "stop", self.run_dir]).returncode
            self.started = False
        return status

    def inside(self, *args, stdin=subprocess.DEVNULL, check_status=True):
        proc = subprocess.run([MANAGER, "run", self.run_dir] + list(args), stdin=stdin,
                              capture_output=True, timeout=RUN_BOUND)
        if check_status:
            check(proc.returncode == 0, "inside: %s failed" % " ".join(args),
                  proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace"))
        return proc.stdout.decode(errors="replace")

    def put(self, src, dest, mode="0644", data=None):
        if data is None:
            subprocess.run([MANAGER, "put", self.run_dir, src, dest, mode], check=True)
        else:
            subprocess.run([MANAGER, "put", self.run_dir, "-", dest, mode], input=data, check=True)

    def start_sim(self):
        cert = os.path.join(self.work, "sim.pem")
        with open(self.sim_out, "wb") as out:
            self.sim = subprocess.Popen(
                [os.path.join(self.build, "tools/sim/orvel-sim"), "--tls", "--cert-out", cert,
                 "--user", USER, "--password", PASSWORD, "--token", TOKEN],
                stdout=out, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + SIM_BOUND
        while time.monotonic() < deadline:
            lines = self.sim_lines()
            if len(lines) >= 3:
                break
            check(self.sim.poll() is None, "orvel-sim ended")
            time.sleep(0.1)
        lines = self.sim_lines()
        check(len(lines) >= 3 and lines[0].startswith("router: ") and
              lines[1].startswith("server: ") and lines[2].startswith("router pin: "),
              "orvel-sim did not print its addresses and its router's pin", lines)
        self.router = lines[0][len("router: "):]
        self.server = lines[1][len("server: "):]
        self.pin = lines[2][len("router pin: "):]
        self.put(cert, "/root/sim.pem")

    def sim_lines(self):
        with open(self.sim_out, encoding="utf-8", errors="replace") as f:
            text = f.read()
        return text[:text.rfind("\n") + 1].splitlines()

    def install_package_files(self):
        """What the package installs, where it installs it."""
        b = self.build
        self.put(os.path.join(SRC, "contrib/orvel-agent@.service"),
                 "/usr/lib/systemd/system/orvel-agent@.service")
        self.put(os.path.join(b, "orvel-agent"), "/usr/bin/orvel-agent", "0755")
        self.put(os.path.join(b, "orvel-agent-check"), "/usr/bin/orvel-agent-check", "0755")
        self.put(os.path.join(SRC, "contrib/orvel-agent-setup"), "/usr/sbin/orvel-agent-setup", "0755")
        for script in ("preinst", "postinst", "prerm", "postrm"):
            self.put(os.path.join(SRC, "debian/orvel-agent." + script), "/root/" + script, "0755")
        self.inside("install", "-d", "-m", "0700", CONFIG_DIR)
        # A container's policy-rc.d (this host's, maybe) holds back every
        # service action of the maintainer scripts; a machine that the
        # package goes to has none.
        self.inside("rm", "-f", "/usr/sbin/policy-rc.d")
        self.inside("systemctl", "daemon-reload")
        self.put("-", "/root/pw", "0600", data=PASSWORD.encode() + b"\n")
        self.put("-", "/root/wrong-pw", "0600", data=WRONG_PASSWORD.encode())

    # ---- running orvel-agent-setup ----

    def setup_command(self, args, trace, memory_limit=None):
        command = [MANAGER, "run", self.run_dir, "env", "-i", "PATH=" + PATH, "LANG=C.UTF-8",
                   "TERM=xterm"]
        if memory_limit:
            command += ["prlimit", "--as=%d" % memory_limit]
        if trace:
            self.traces += 1
            trace = "/root/strace-%d.log" % self.traces
            command += ["strace", "-f", "-qq", "-v", "-xx", "-s", "65536", "-e", "trace=execve",
                        "-o", trace]
        return command + ["orvel-agent-setup"] + args, trace

    def setup(self, args, stdin=None, close_stdin=False, trace=True, bound=RUN_BOUND, memory_limit=None):
        """orvel-agent-setup ARGS without a terminal: STDIN (bytes) as its
        standard input, or none at all; a failure when it runs longer than
        BOUND seconds."""
        command, trace = self.setup_command(args, trace, memory_limit)
        start = time.monotonic()
        pass_stdin = subprocess.DEVNULL if stdin is None else subprocess.PIPE
        preexec = (lambda: os.close(0)) if close_stdin else None
        try:
            proc = subprocess.run(command, input=stdin, stdin=None if stdin is not None else pass_stdin,
                                  capture_output=True, timeout=bound, preexec_fn=preexec)
        except subprocess.TimeoutExpired:
            raise Failed("orvel-agent-setup %s did not end within %d s" % (" ".join(args), bound))
        run = Run(proc.returncode, proc.stdout.decode(errors="replace"),
                  proc.stderr.decode(errors="replace"), time.monotonic() - start, trace)
        self.check_trace(run)
        return run

    def setup_on_terminal(self, args, dialogue):
        """orvel-agent-setup ARGS on a pseudo-terminal of the test's own, its
        controlling terminal: for each (pattern, answer) of DIALOGUE, waits for
        PATTERN in what it wrote since the last answer, then types ANSWER."""
        command, trace = self.setup_command(args, True)
        master, slave = pty.openpty()

        def controlling_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        start = time.monotonic()
        proc = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave,
                                start_new_session=True, preexec_fn=controlling_terminal)
        os.close(slave)
        out = b""
        seen = 0
        deadline = start + RUN_BOUND
        steps = list(dialogue)
        try:
            while True:
                if steps:
                    pattern, answer = steps[0]
                    found = re.search(pattern.encode(), out[seen:])
                    if found:
                        seen += found.end()
                        os.write(master, answer.encode())
                        steps.pop(0)
                        continue
                left = deadline - time.monotonic()
                check(left > 0, "orvel-agent-setup on a terminal did not end within %d s" % RUN_BOUND,
                      out.decode(errors="replace"), "still waiting for: %s" % (steps[:1],))
                ready, _, _ = select.select([master], [], [], min(left, 1.0))
                if not ready:
                    continue
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # EIO: every writer has gone
                    chunk = b""
                if not chunk:
                    break
                out += chunk
            status = proc.wait(max(1, deadline - time.monotonic()))
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            os.close(master)
        text = out.decode(errors="replace")
        run = Run(status, text, "", time.monotonic() - start, trace)
        check(not steps, "orvel-agent-setup ended before asking: %s" % (steps[:1],), run)
        self.check_trace(run)
        return run

    def check_trace(self, run):
        """Every program the setup started, with its arguments and its
        environment: no secret in any of them."""
        if not run.trace:
            return
        log = hex_unescaped(self.inside_bytes("cat", run.trace))
        run.programs = [p.decode(errors="replace") for p in re.findall(rb'execve\("([^"]*)"', log)]
        check("/usr/sbin/orvel-agent-setup" in run.programs, "strace recorded no setup",
              log[:2000].decode(errors="replace"))
        for secret in (PASSWORD, TOKEN, WRONG_PASSWORD):
            check(secret.encode() not in log,
                  "a secret is in the arguments or the environment of a program the setup started",
                  run)

    def inside_bytes(self, *args):
        proc = subprocess.run([MANAGER, "run", self.run_dir] + list(args), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=RUN_BOUND)
        check(proc.returncode == 0, "inside: %s failed" % " ".join(args))
        return proc.stdout

    # ---- what is installed and running ----

    def files(self, name):
        """NAME's files as `stat` and `sha256sum` see them: owner, mode,
        inode, time and content, and every other file in the directory."""
        listing = self.inside("sh", "-c", 'cd %s && ls -A && stat -c "%%n %%U:%%G %%a %%i %%Y" %s.* '
                              '2>/dev/null; sha256sum %s.* 2>/dev/null; true' % (CONFIG_DIR, name, name))
        return listing

    def names_in_config_dir(self):
        return sorted(self.inside("ls", "-A", CONFIG_DIR).split())

    def unit_state(self, name):
        unit = "orvel-agent@%s.service" % name
        return {
            "active": self.inside("systemctl", "is-active", unit, check_status=False).strip(),
            "enabled": self.inside("systemctl", "is-enabled", unit, check_status=False).strip(),
            "pid": self.inside("systemctl", "show", "-p", "MainPID", "--value", unit).strip(),
            "status": self.inside("systemctl", "show", "-p", "StatusText", "--value", unit).strip(),
        }

    def expect_running_agent_without_secrets(self, name):
        state = self.unit_state(name)
        check(state["active"] == "active", "orvel-agent@%s is not active" % name, state)
        pid = state["pid"]
        cmdline = self.inside_bytes("cat", "/proc/%s/cmdline" % pid)
        environ = self.inside_bytes("cat", "/proc/%s/environ" % pid)
        check(b"/usr/bin/orvel-agent\0" in cmdline, "not the agent's command line", cmdline)
        for secret in (PASSWORD, TOKEN):
            check(secret.encode() not in cmdline, "a secret is on the agent's command line")
            check(secret.encode() not in environ, "a secret is in the agent's environment")
        return cmdline

    def samples_after(self, count):
        return sum(1 for line in self.sim_lines() if line.startswith("sample ")) > count

    def sample_count(self):
        return sum(1 for line in self.sim_lines() if line.startswith("sample "))


def expect_in(text, *parts):
    for part in parts:
        check(part in text, "missing: %r" % part, text)


def unattended_args(h, name, *extra, token_file="-"):
    """Every value for NAME as flags: the password in a file, the token on
    standard input unless TOKEN_FILE says otherwise."""
    return [name, "--router", h.router, "--server", h.server, "--user", USER, "--password-file", "/root/pw",
            "--token-file", token_file, "--ca-file", "/root/sim.pem", "--options", "-interval 1"] + list(extra)


def test_without_a_terminal(h):
    """Nothing can be asked: every missing value named at once, nothing
    written, whether standard input is closed or empty."""
    for close in (True, False):
        run = h.setup(["quiet", "--router", h.router, "--server", h.server], close_stdin=close)
        check(run.status == 2, "a missing secret without a terminal is not a usage error", run)
        check(run.seconds < FAIL_FAST_BOUND, "it did not fail at once", run)
        expect_in(run.err, "missing, and standard input is no terminal to ask on: "
                  "--password-file FILE, --token-file FILE")
    run = h.setup(["quiet", "--password-file", "/root/pw", "--token-file", "/root/pw"])
    check(run.status == 2, "missing addresses", run)
    expect_in(run.err, "missing, and standard input is no terminal to ask on: --router URL, --server URL")
    check(h.names_in_config_dir() == [], "something was written", h.names_in_config_dir())


def test_usage_errors(h):
    base = ["--router", h.router, "--server", h.server, "--password-file", "/root/pw",
            "--token-file", "/root/pw"]
    # The simulator's own addresses: a case that a setup let through reaches
    # nothing but them.
    router_host = h.router.split("://", 1)[1]
    server_host = h.server.split("://", 1)[1]
    cases = [
        (["-x"] + base, "unknown flag: -x"),
        (["a/b"] + base, 'not an instance name: "a/b"'),
        (["home", "--bogus"] + base, "unknown flag: --bogus"),
        (["home", "--router", "192.168.1.1"] + base[2:], "give the whole address, such as https://192.168.1.1"),
        (["home", "--password-file", "-", "--token-file", "-", "--router", h.router, "--server", h.server],
         "standard input can give the password or the token, not both"),
        (["home", "--router-pin", "sha256//short"] + base, "not a pin"),
        (["home", "--options", "-interval 5 -orvel-pwd=x"] + base, "no secret on the agent's command line"),
        (["home", "--remove", "--replace"], "--remove takes no other flag"),
        (["home"] + base + ["--router"], "--router needs a value"),
        # Option words that the agent would ignore, as Go's flag package
        # stops: a true/false option takes no next word, and no word after
        # the first that is no option counts. The check says so, before any
        # secret is read.
        (["home", "--options", "-insecure false"] + base,
         'the agent would not use "false": -insecure takes no separate value'),
        (["home", "--options", "-insecure false"] + base, "-insecure=false is the form that gives one"),
        (["home", "--options", "-interval 10 30 -timeout 3s"] + base,
         'the agent would not use "30" "-timeout" "3s": the options end at "30", which is no option'),
        (["home", "--options", "-interval 10 -- -timeout 3s"] + base,
         'the agent would not use "-timeout" "3s": "--" ends the options'),
        (["home", "--options", "*"] + base, 'the agent would not use "*"'),
        # A password in an address would reach the agent's command line.
        (["home", "--router", "https://admin:pw-In-Url-9@" + router_host] + base[2:],
         "holds user information (a name or password before \"@\")"),
        (["home", "--router", "https://admin:pw-In-Url-9@" + router_host] + base[2:],
         "the user name as --user, the password in --password-file (or the prompt)"),
        (base[:2] + ["home", "--server", "https://u:pw-In-Url-9@%s/x" % server_host] + base[4:],
         "the server takes this host's token alone"),
        (["home", "--router", "htps://" + router_host] + base[2:],
         "--router htps://%s: the agent speaks http:// and https://, not htps://" % router_host),
    ]
    for args, message in cases:
        run = h.setup(args, trace=False)
        check(run.status == 2, "not a usage error: %s" % args, run)
        expect_in(run.out + run.err, message)
        check("In-Url-9" not in run.out + run.err, "a secret in an address was shown", run)
        check("https://htps://" not in run.err, "the scheme was doubled", run)
        check("Password of" not in run.out + run.err, "a secret was asked for", run)
    check(h.names_in_config_dir() == [], "something was written", h.names_in_config_dir())


def test_input_files(h):
    """Secret and CA files the agent would not take as they are: refused at
    once, naming what they hold, with every read bounded and nothing
    written."""
    files = {
        "/root/nul-pw": PASSWORD.encode()[:4] + b"\0" + PASSWORD.encode()[4:],
        "/root/utf16-pw": b"\xff\xfe" + PASSWORD.encode("utf-16-le"),
        "/root/utf16-nobom-pw": "pw-Plain-1".encode("utf-16-le"),
    }
    for path, data in files.items():
        h.put("-", path, "0600", data=data)
    h.inside("sh", "-c", "head -c 52428800 /dev/zero | tr '\\0' x >/root/big-pw && mkfifo -m 0600 /root/fifo-pw")
    base = ["input", "--router", h.router, "--server", h.server, "--router-pin", h.pin]
    # A 50 MiB file read whole would take several times that.
    limit = 96 * 1024 * 1024
    cases = [
        # (arguments, standard input, status, message)
        (["--password-file", "/root/nul-pw", "--token-file", "-"], TOKEN.encode(), 2,
         "--password-file /root/nul-pw holds a NUL byte (at byte 4)"),
        (["--password-file", "/root/pw", "--token-file", "-"], b"tok\0en", 2,
         "the standard input of --token-file - holds a NUL byte (at byte 3)"),
        (["--password-file", "/root/utf16-pw", "--token-file", "-"], TOKEN.encode(), 2,
         "--password-file /root/utf16-pw is UTF-16 text"),
        (["--password-file", "/root/utf16-nobom-pw", "--token-file", "-"], TOKEN.encode(), 2,
         "--password-file /root/utf16-nobom-pw is UTF-16 text"),
        (["--password-file", "/root/big-pw", "--token-file", "-"], TOKEN.encode(), 2,
         "--password-file /root/big-pw holds more than 4096 bytes"),
        (["--password-file", "/root/fifo-pw", "--token-file", "-"], TOKEN.encode(), 2,
         "--password-file /root/fifo-pw is not a regular file"),
        (["--password-file", "/root/pw", "--token-file", "/dev/zero"], None, 2,
         "--token-file /dev/zero is not a regular file"),
        (["--password-file", "/root/pw", "--token-file", "-", "--ca-file", "/dev/urandom"], TOKEN.encode(), 2,
         "--ca-file /dev/urandom is not a regular file"),
        (["--password-file", "/root/pw", "--token-file", "-", "--ca-file", "/root/big-pw"], TOKEN.encode(), 2,
         "--ca-file /root/big-pw holds more than 524288 bytes"),
    ]
    for args, stdin, status, message in cases:
        run = h.setup(base + args, stdin=stdin, trace=False, bound=FAIL_FAST_BOUND * 3, memory_limit=limit)
        check(run.status == status, "not refused with status %d: %s" % (status, args), run)
        check(run.seconds < FAIL_FAST_BOUND, "it did not fail at once: %s" % args, run)
        expect_in(run.err, message)
    check(h.names_in_config_dir() == [], "something was written", h.names_in_config_dir())


def test_unattended_setup(h):
    """From nothing to samples flowing, with every value given."""
    before = h.sample_count()
    run = h.setup(unattended_args(h, "auto", "--router-pin", h.pin), stdin=TOKEN.encode() + b"\n")
    check(run.status == 0, "the unattended setup failed", run)
    # strace followed it into the programs it started.
    check("/usr/bin/orvel-agent-check" in run.programs and "/usr/bin/systemctl" in run.programs,
          "the check and systemctl were not traced", run.programs)
    # Checked in a stage folder that goes away: its lines name the flags.
    expect_in(run.out, "orvel-agent-check: instance auto", "trusted by its pin",
              "password from --password-file", "token from --token-file", "private CA from --ca-file",
              "  verdict        ok    every step passed",
              "orvel-agent@auto.service: active: router answering")
    print("unattended setup: %.2f s" % run.seconds, file=sys.stderr)

    listing = h.files("auto")
    for suffix in ("env", "pwd", "token", "ca"):
        check(re.search(r"^auto\.%s root:root 600 " % suffix, listing, re.M),
              "auto.%s is not root's alone (0600)" % suffix, listing)
    check(h.inside("stat", "-c", "%U:%G %a", CONFIG_DIR).strip() == "root:root 700",
          "the directory is not root's alone")
    # Replaced by renames: no temporary file is left.
    check(h.names_in_config_dir() == ["auto.ca", "auto.env", "auto.pwd", "auto.token"],
          "other files than the instance's", h.names_in_config_dir())
    check(h.inside_bytes("cat", CONFIG_DIR + "/auto.pwd") == PASSWORD.encode(), "auto.pwd is not the password")
    check(h.inside_bytes("cat", CONFIG_DIR + "/auto.token") == TOKEN.encode(), "auto.token is not the token")

    # systemd read the settings back as they were given.
    cmdline = h.expect_running_agent_without_secrets("auto")
    expect_in(cmdline.decode(errors="replace").replace("\0", " "),
              "-orvel-url=%s -orvel-user=%s -server=%s -interval 1" % (h.router, USER, h.server))
    check(h.unit_state("auto")["enabled"] == "enabled", "auto is not enabled")
    deadline = time.monotonic() + SIM_BOUND
    while not h.samples_after(before + 2) and time.monotonic() < deadline:
        time.sleep(0.2)
    check(h.samples_after(before + 2), "no samples reached the simulator", h.sim_lines()[-5:])
    return listing


def test_existing_instance_is_left_alone(h, listing):
    """Without --replace; with it, a wrong pin and a failing check each put
    the files back as they were, the running instance untouched."""
    pid = h.unit_state("auto")["pid"]
    run = h.setup(unattended_args(h, "auto", "--router-pin", h.pin), stdin=TOKEN.encode())
    check(run.status == 3, "an existing instance was not refused", run)
    expect_in(run.err, "the instance auto exists", "--replace")

    run = h.setup(unattended_args(h, "auto", "--replace", "--router-pin", OTHER_PIN), stdin=TOKEN.encode())
    check(run.status == 5, "a router key other than --router-pin names was not refused", run)
    expect_in(run.err, "the router presented a key whose pin is %s, which --router-pin does not name" % h.pin,
              "The files of auto are as they were.")
    # The check's advice is in the flags that were typed.
    expect_in(run.out, "give it with --router-pin")
    check("ORVEL_ROUTER_PIN in" not in run.out, "the check's advice names the settings file", run)

    run = h.setup(unattended_args(h, "auto", "--replace", "--router-pin", h.pin, "--password-file",
                                  "/root/wrong-pw"), stdin=TOKEN.encode())
    check(run.status == 4, "a failing check did not fail the setup", run)
    expect_in(run.out, "  router login   FAIL  the router refused user")
    expect_in(run.err, "the check failed: the router refused the user name or password (its status 3)",
              "correct --user or the password")

    check(h.files("auto") == listing, "the instance's files changed", listing, h.files("auto"))
    state = h.unit_state("auto")
    check(state["active"] == "active" and state["pid"] == pid, "the running instance was touched", state)


def test_on_a_terminal(h):
    """Everything asked, the secrets without echo, the router's key trusted
    when the admin says so."""
    run = h.setup_on_terminal(["tty"], [
        (r"Router address \(such as https://192\.168\.1\.1\): ", h.router + "\n"),
        (r"Vantle server address \(such as https://monitor\.example\.net\): ", h.server + "\n"),
        (r"Password of admin on %s: " % re.escape(h.router), PASSWORD + "\n"),
        (r"Token of this host on %s: " % re.escape(h.server), TOKEN + "\n"),
        (r"Trust this key for orvel-agent@tty\? \[y/N\] ", "y\n"),
    ])
    check(run.status == 4, "the router's user is admin, the simulator's another: the check must fail", run)
    expect_in(run.out, "The pin of its key is\r\n    " + h.pin, "checking again",
              "the check failed: the router refused the user name or password",
              "the password comes from --password-file (or the prompt)")
    # Its lines name no file that the failure deletes.
    check("/etc/orvel-agent/tty." not in run.out and ".setup-" not in run.out,
          "the check's lines name the files of a setup that failed", run)
    for secret in (PASSWORD, TOKEN):
        check(secret not in run.out, "a typed secret was echoed", run)
    check(h.names_in_config_dir() == sorted(["auto.ca", "auto.env", "auto.pwd", "auto.token"]),
          "a failed setup kept files", h.names_in_config_dir())

    before = h.sample_count()
    run = h.setup_on_terminal(["tty", "--user", USER, "--server", h.server, "--ca-file", "/root/sim.pem",
                               "--options", "-interval 1"], [
        (r"Router address .*: ", h.router + "\n"),
        (r"Password of .*: ", PASSWORD + "\n"),
        (r"Token of .*: ", TOKEN + "\n"),
        (r"Trust this key for orvel-agent@tty\? \[y/N\] ", "y\n"),
    ])
    check(run.status == 0, "the setup on a terminal failed", run)
    print("setup on a terminal: %.2f s" % run.seconds, file=sys.stderr)
    expect_in(run.out, "(the certificate's pin: %s)" % h.pin, "The pin of its key is",
              "ORVEL_ROUTER_PIN is set in the new tty.env; checking again.",
              "trusted by its pin", "every step passed", "orvel-agent@tty.service: active: router answering")
    for secret in (PASSWORD, TOKEN):
        check(secret not in run.out, "a typed secret was echoed", run)
    expect_in(h.inside("cat", CONFIG_DIR + "/tty.env"), 'ORVEL_ROUTER_PIN="%s"\n' % h.pin)
    h.expect_running_agent_without_secrets("tty")
    deadline = time.monotonic() + SIM_BOUND
    while not h.samples_after(before + 2) and time.monotonic() < deadline:
        time.sleep(0.2)
    check(h.samples_after(before + 2), "no samples after the setup on a terminal")

    # No is the answer unless the admin says yes.
    run = h.setup_on_terminal(unattended_args(h, "doubt", token_file="/root/pw"), [
        (r"Trust this key for orvel-agent@doubt\? \[y/N\] ", "\n"),
    ])
    check(run.status == 5, "an untrusted key did not end the setup", run)
    expect_in(run.out, "the router's key was not trusted", "Nothing of doubt was kept.")
    check(not any(n.startswith("doubt.") for n in h.names_in_config_dir()), "files of doubt were kept")
    check(h.unit_state("doubt")["enabled"] != "enabled", "doubt was enabled")


def closed_port():
    """A port on 127.0.0.1 that nothing listens on (it did a moment ago)."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def test_addresses_first(h):
    """The router's address is reached before any secret is asked for or
    read; an address typed wrong is asked again, naming no flag that was not
    typed."""
    port = closed_port()
    run = h.setup(["first", "--router", "https://127.0.0.1:%d" % port, "--server", h.server,
                   "--password-file", "/root/no-such-file", "--token-file", "-"], stdin=TOKEN.encode())
    check(run.status == 4, "an unreachable router did not end the setup with status 4", run)
    expect_in(run.err, "--router https://127.0.0.1:%d is not reached: 127.0.0.1 port %d: Connection refused"
              % (port, port), "correct --router (its port too)")

    run = h.setup_on_terminal(["first", "--ca-file", "/root/sim.pem"], [
        (r"Router address .*: ", "127.0.0.1:%d\n" % port),
        (r"127\.0\.0\.1:%d: give the whole address, such as https://127\.0\.0\.1:%d\r\n"
         r"Router address .*: " % (port, port), "https://127.0.0.1:%d\n" % port),
        (r"https://127\.0\.0\.1:%d: not reached: 127\.0\.0\.1 port %d: Connection refused\r\n"
         r"Router address .*: " % (port, port), h.router + "\n"),
        (r"Vantle server address .*: ", "htps://127.0.0.1:%d\n" % port),
        (r"htps://127\.0\.0\.1:%d: the agent speaks http:// and https://, not htps://\r\n"
         r"Vantle server address .*: " % port, h.server + "\n"),
        (r"Password of admin on %s: " % re.escape(h.router), PASSWORD + "\n"),
        (r"Token of this host on .*: ", TOKEN + "\n"),
        (r"Trust this key for orvel-agent@first\? \[y/N\] ", "n\n"),
    ])
    check(run.status == 5, "the key was not trusted: the setup must end so", run)
    asked = run.out.split("Checking the new settings")[0]
    check("--router" not in asked and "--server" not in asked, "a flag that was not typed was named", run)
    check(not any(n.startswith("first.") for n in h.names_in_config_dir()), "files of first were kept")


def test_server_away(h):
    """The router passes, the server is not reached at all: kept with
    --keep-if-server-away (the agent reconnects by itself), refused without
    it, naming the flag."""
    away = "https://127.0.0.1:%d" % closed_port()
    args = ["away", "--router", h.router, "--server", away, "--user", USER, "--password-file", "/root/pw",
            "--token-file", "-", "--ca-file", "/root/sim.pem", "--router-pin", h.pin, "--options", "-interval 1"]
    run = h.setup(args, stdin=TOKEN.encode())
    check(run.status == 4, "a server away without the flag did not fail the setup", run)
    expect_in(run.out, "  router login   ok", "  upload         FAIL")
    expect_in(run.err, "the router passed, but the server at %s is not reached now" % away,
              "run it again with --keep-if-server-away", "Nothing of away was kept.")
    check(not any(n.startswith("away.") for n in h.names_in_config_dir()), "files of away were kept")

    # On a terminal it is offered; no is the answer unless the admin says yes.
    run = h.setup_on_terminal(args[:-6] + ["--token-file", "/root/pw"] + args[-6:], [
        (r"Keep orvel-agent@away and let it report once the server is back\? \[y/N\] ", "\n"),
    ])
    check(run.status == 4, "refusing to keep it did not fail the setup", run)
    expect_in(run.out, "The router passed the check, but the server at %s is not reached now" % away,
              "Nothing of away was kept.")

    run = h.setup(args + ["--keep-if-server-away"], stdin=TOKEN.encode())
    check(run.status == 0, "--keep-if-server-away did not keep the instance", run)
    expect_in(run.out, "Keeping orvel-agent@away although the server is not reached now",
              "The token is not checked yet", "orvel-agent@away.service: active: router answering")
    check([n for n in h.names_in_config_dir() if n.startswith("away.")] ==
          ["away.ca", "away.env", "away.pwd", "away.token"], "the files of away are not in place",
          h.names_in_config_dir())
    state = h.unit_state("away")
    check(state["active"] == "active" and state["enabled"] == "enabled", "away does not run", state)

    # A server that answers and refuses the token is no server away.
    h.put("-", "/root/wrong-token", "0600", data=b"tok-Wrong-9")
    run = h.setup(args + ["--replace", "--keep-if-server-away", "--server", h.server,
                          "--token-file", "/root/wrong-token"])
    check(run.status == 4, "a refused token was kept", run)
    expect_in(run.err, "the check failed: the upload to the server failed", "The files of away are as they were.")
    check(h.setup(["away", "--remove"]).status == 0, "away was not removed")


def test_killed_during_check(h):
    """A setup killed while its check waits on the router (an OOM kill, a
    power cut): the previous files stand, and the next run clears what it
    left, the replaced secrets too."""
    run = h.setup(unattended_args(h, "crash", "--router-pin", h.pin, "--no-start"), stdin=TOKEN.encode())
    check(run.status == 0, "the setup of crash failed", run)

    def instance_files():
        return "\n".join(line for line in h.files("crash").splitlines() if not line.startswith(".setup-"))

    before = instance_files()
    # A router that takes the connection and never answers.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    command, _ = h.setup_command(unattended_args(h, "crash", "--replace", "--no-start", "--router-pin", OTHER_PIN),
                                 False)
    command[command.index("env"):command.index("env")] = [
        "setsid", "-w", "sh", "-c", 'echo $$ >/root/crash.pid && exec "$@"', "sh"]
    command = [c if c != h.router else "https://127.0.0.1:%d" % silent.getsockname()[1] for c in command]
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = b""
    try:
        proc.stdin.write(TOKEN.encode())
        proc.stdin.close()
        deadline = time.monotonic() + RUN_BOUND
        while b"orvel-agent-check: instance crash" not in out and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 1.0)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                out += chunk
        check(b"orvel-agent-check: instance crash" in out, "the check did not start", out.decode(errors="replace"))
        # The setup and its check, as a power cut would end them.
        h.inside("bash", "-c", "kill -KILL -- -$(</root/crash.pid)")
        proc.wait(RUN_BOUND)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        silent.close()
    check(instance_files() == before, "the killed setup left other files of crash in place", before,
          instance_files())
    check(any(n.startswith(".setup-crash.") for n in h.names_in_config_dir()),
          "the killed setup left no stage folder (was it killed during its check?)", h.names_in_config_dir())

    run = h.setup(["crash", "--remove"])
    check(run.status == 0, "the removal after a killed setup failed", run)
    expect_in(run.out, "An earlier orvel-agent-setup of crash did not end",
              "its new files had not passed the check: deleted", "orvel-agent@crash is removed.")
    check(not any(n.startswith(("crash.", ".setup-")) for n in h.names_in_config_dir()),
          "files of crash are left", h.names_in_config_dir())


def test_stage_of_an_earlier_version(h):
    """The setup before this one put its files in place before its check and
    kept the replaced ones as hard links in its stage folder: killed there,
    it left unchecked files in place. Any later run puts the old ones back."""
    run = h.setup(unattended_args(h, "legacy", "--router-pin", h.pin, "--no-start"), stdin=TOKEN.encode())
    check(run.status == 0, "the setup of legacy failed", run)
    stage = CONFIG_DIR + "/.setup-legacy.Ab12Cd"
    h.inside("sh", "-c", "mkdir -m 0700 {s} && for f in env pwd token ca; do ln {d}/legacy.$f {s}/old.$f; done && "
             "printf unchecked >{s}/new.pwd && mv {s}/new.pwd {d}/legacy.pwd && : >{s}/pin"
             .format(s=stage, d=CONFIG_DIR))
    run = h.setup(["other", "--router", "https://127.0.0.1:%d" % closed_port(), "--server", h.server,
                   "--password-file", "/root/pw", "--token-file", "/root/pw"])
    check(run.status == 4, "an unreachable router did not end the setup", run)
    expect_in(run.out, "An earlier orvel-agent-setup of legacy did not end (%s holds what it left):" % stage,
              "the files it had replaced are back in place")
    check(h.inside_bytes("cat", CONFIG_DIR + "/legacy.pwd") == PASSWORD.encode(), "legacy.pwd was not put back")
    check(not any(n.startswith(".setup-") for n in h.names_in_config_dir()), "the stage folder is left",
          h.names_in_config_dir())
    check(h.setup(["legacy", "--remove"]).status == 0, "legacy was not removed")


def test_no_start_and_remove(h):
    run = h.setup(unattended_args(h, "idle", "--router-pin", h.pin, "--no-start"), stdin=TOKEN.encode())
    check(run.status == 0, "--no-start failed", run)
    expect_in(run.out, "every step passed", "neither enabled nor started (--no-start)",
              "systemctl enable --now orvel-agent@idle.service")
    state = h.unit_state("idle")
    check(state["active"] == "inactive" and state["enabled"] != "enabled", "--no-start started it", state)

    run = h.setup(["tty", "--remove"])
    check(run.status == 0, "the removal failed", run)
    expect_in(run.out, "Stopped orvel-agent@tty.service.", "Disabled orvel-agent@tty.service.",
              "orvel-agent@tty is removed.")
    print("removal: %.2f s" % run.seconds, file=sys.stderr)
    state = h.unit_state("tty")
    check(state["active"] == "inactive" and state["enabled"] != "enabled", "tty still runs or is enabled",
          state)
    check(not any(n.startswith("tty.") for n in h.names_in_config_dir()), "files of tty are left")
    check("orvel-agent@tty.service" not in h.inside("ls", "-A", "/etc/systemd/system/multi-user.target.wants"),
          "the enable link of tty is left")

    run = h.setup(["tty", "--remove"])
    check(run.status == 0, "removing what is not there is no success", run)
    expect_in(run.out, "There is no instance tty")

    run = h.setup(["idle", "--remove"])
    check(run.status == 0, "removing a stopped instance failed", run)
    check(not any(n.startswith("idle.") for n in h.names_in_config_dir()), "files of idle are left")


def active_instances(h):
    listing = h.inside("systemctl", "list-units", "--no-legend", "--plain", "--state=active", "orvel-agent@*")
    return [line.split()[0] for line in listing.splitlines() if line.strip()]


def test_package_upgrade_and_removal(h):
    """An upgrade's postinst restarts the instances that run and starts no
    other; the prerm of a removal stops them all; a reinstall starts the
    enabled ones again; a purge's postrm takes the settings, the secrets and
    the enable links with it."""
    check(active_instances(h) == ["orvel-agent@auto.service"], "not auto alone runs", active_instances(h))
    pid = h.unit_state("auto")["pid"]
    # Enabled, not running: a restart would start it, a try-restart not.
    h.put("-", CONFIG_DIR + "/stopped.env", "0600", data=b"ORVEL_URL=http://127.0.0.1:9\n")
    h.inside("systemctl", "enable", "--quiet", "orvel-agent@stopped.service")
    h.inside("/root/postinst", "configure", "0.0.9")
    state = h.unit_state("auto")
    check(state["active"] == "active" and state["pid"] != pid, "the upgrade did not restart auto", state)
    check(active_instances(h) == ["orvel-agent@auto.service"], "the upgrade started others",
          active_instances(h))

    check(h.unit_state("auto")["active"] == "active", "auto does not run before the removal")
    h.inside("/root/prerm", "remove")
    check(h.unit_state("auto")["active"] == "inactive", "prerm remove left auto running",
          h.unit_state("auto"))

    # Removed as dpkg removes it (the unit goes, the settings and the
    # enable links stay), then installed again: the enabled instances run
    # again, the one that cannot start is named.
    h.inside("rm", "/usr/lib/systemd/system/orvel-agent@.service")
    h.inside("systemctl", "daemon-reload")
    h.inside("/root/preinst", "install", "0.1.0", "0.1.0")
    h.put(os.path.join(SRC, "contrib/orvel-agent@.service"), "/usr/lib/systemd/system/orvel-agent@.service")
    proc = subprocess.run([MANAGER, "run", h.run_dir, "/root/postinst", "configure", "0.1.0"],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_BOUND)
    said = proc.stdout.decode(errors="replace") + proc.stderr.decode(errors="replace")
    check(proc.returncode == 0, "postinst configure failed after a reinstall", said)
    check(h.unit_state("auto")["active"] == "active", "a reinstall did not start auto again",
          h.unit_state("auto"), said)
    expect_in(said, "orvel-agent@auto.service, enabled before the package was removed, runs again.",
              "orvel-agent@stopped.service is enabled but does not run")
    # An upgrade after it is an upgrade again.
    pid = h.unit_state("auto")["pid"]
    h.inside("/root/postinst", "configure", "0.1.0")
    check(h.unit_state("auto")["pid"] != pid and active_instances(h) == ["orvel-agent@auto.service"],
          "the upgrade after the reinstall did not restart auto alone", h.unit_state("auto"))
    h.inside("/root/prerm", "remove")
    h.inside("/root/postrm", "purge")
    check(h.inside("sh", "-c", "test -e %s && echo left || echo gone" % CONFIG_DIR).strip() == "gone",
          "postrm purge left %s" % CONFIG_DIR)
    links = h.inside("sh", "-c", "ls /etc/systemd/system/*.wants 2>/dev/null; true")
    check("orvel-agent@" not in links, "postrm purge left enable links", links)
    check(active_instances(h) == [], "instances run after the purge", active_instances(h))


def main():
    if len(sys.argv) != 2:
        print("usage: %s BUILD" % sys.argv[0], file=sys.stderr)
        return 2
    build = os.path.realpath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="orvel-setup-test.", dir="/tmp")
    h = Harness(build, work)
    status = 0
    try:
        if h.start() == 77:
            if os.environ.get("ORVEL_SYSTEMD_REQUIRED") == "1":
                print("FAIL: the manager cannot run here, and ORVEL_SYSTEMD_REQUIRED is set", file=sys.stderr)
                return 1
            print("SKIP: the manager cannot run here", file=sys.stderr)
            return 77
        check(shutil.which("strace") is not None, "no strace (scripts/install-deps installs it)")
        h.start_sim()
        h.install_package_files()
        test_without_a_terminal(h)
        test_usage_errors(h)
        test_input_files(h)
        listing = test_unattended_setup(h)
        test_existing_instance_is_left_alone(h, listing)
        test_on_a_terminal(h)
        test_addresses_first(h)
        test_server_away(h)
        test_killed_during_check(h)
        test_stage_of_an_earlier_version(h)
        test_no_start_and_remove(h)
        test_package_upgrade_and_removal(h)
        print("PASS")
    except Failed as failure:
        print("FAIL: %s" % failure, file=sys.stderr)
        if h.started:
            print(h.inside("journalctl", "--no-pager", "-n", "40", check_status=False), file=sys.stderr)
        status = 1
    finally:
        if h.stop() != 0:
            status = 1
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
