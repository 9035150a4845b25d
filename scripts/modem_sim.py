#!/usr/bin/python3
"""A cellular modem on a raw pseudo-terminal, for the modem manager's tests
and benchmark. It answers AT commands in the forms of 3GPP TS 27.007
("\\r\\n<text>\\r\\n\\r\\nOK\\r\\n", "+CME ERROR: <n>"), echoes commands until
ATE0 (from the start with --no-echo), and holds a SIM with its PIN and PUK tries. Each make (--type 1..15)
has its own identity, temperature and technology lines.

  modem_sim.py --link PATH --type N [--transcript FILE] [--state FILE]
               [--sim-pin CODE] [--sim-puk CODE] [--locked pin|puk|none]
               [--busy N] [--silent CMD] [--split] [--creg S,S,...]
               [--model TEXT] [--no-echo]
               [--data-link PATH] [--imsi DIGITS] [--attach S,S,...]
               [--context S,S,...] [--dial connect|ppp|nocarrier|error|silent]
               [--dial-noise] [--stuck-context]

The packet-data commands: +CIMI gives --imsi; +CGATT? the states of
--attach in turn (the last one stays); +CGACT? those of --context, until
+CGACT=0,1 deactivates (refused with --stuck-context); ATD<digits> answers as --dial says ("ppp" sends PPP
frame flags "~" only, "silent" nothing), after an echo of the command and an
unsolicited line with --dial-noise. With --data-link a second terminal is
linked there and answers the same commands (the modem's data port).

The slave side of the terminal is linked at PATH; "ready" is printed when it
is. Every command received is appended to the transcript as one line. The
card's tries and PIN persist in the --state file (JSON) across runs, so one
test can run the unit twice against the same card. Ends on SIGTERM or when
stdin closes.
"""

import argparse
import json
import os
import select
import signal
import sys
import time
import tty

MODELS = {1: "MC8790", 2: "X200", 3: "MC7700", 4: "MC7710", 5: "MC7750", 6: "MC7354",
          7: "E1550", 8: "E3276", 9: "GTM661W", 10: "HE910", 11: "LE910",
          12: "EC20", 13: "UC20", 14: "EC21", 15: "EC25"}


class Card:
    def __init__(self, path, pin, puk, locked):
        self.path = path
        self.state = {"pin": pin, "puk": puk, "pin_tries": 3, "puk_tries": 10, "locked": locked}
        if path and os.path.exists(path):
            with open(path) as f:
                self.state.update(json.load(f))

    def save(self):
        if self.path:
            with open(self.path + ".tmp", "w") as f:
                json.dump(self.state, f)
            os.replace(self.path + ".tmp", self.path)

    def query(self):
        return {"none": "READY", "pin": "SIM PIN", "puk": "SIM PUK", "blocked": "SIM PUK"}[self.state["locked"]]

    def enter(self, args):
        s = self.state
        if s["locked"] == "pin" and len(args) == 1:
            if args[0] == s["pin"]:
                s["locked"] = "none"
            else:
                s["pin_tries"] -= 1
                if s["pin_tries"] <= 0:
                    s["locked"] = "puk"
                self.save()
                return False
        elif s["locked"] == "puk" and len(args) == 2:
            if args[0] == s["puk"] and s["puk_tries"] > 0:
                s.update(locked="none", pin=args[1], pin_tries=3)
            else:
                s["puk_tries"] -= 1
                if s["puk_tries"] <= 0:
                    s["locked"] = "blocked"
                self.save()
                return False
        else:
            return False
        self.save()
        return True


def quoted_args(text):
    out, cur, inq = [], "", False
    for c in text:
        if c == '"':
            inq = not inq
        elif c == "," and not inq:
            out.append(cur)
            cur = ""
        else:
            cur += c
    out.append(cur)
    return out


class Modem:
    def __init__(self, opts):
        self.o = opts
        self.t = opts.type
        self.echo = not opts.no_echo
        self.busy = opts.busy
        self.creg = [int(x) for x in opts.creg.split(",")] if opts.creg else [1]
        self.card = Card(opts.state, opts.sim_pin, opts.sim_puk, opts.locked)
        self.attach = [int(x) for x in opts.attach.split(",")] if opts.attach else [1]
        self.context = [int(x) for x in opts.context.split(",")] if opts.context else [0]

    def next_state(self, states):
        return states.pop(0) if len(states) > 1 else states[0]

    def dial(self, cmd):
        mode = self.o.dial
        noise = (cmd + "\r\r\n+CREG: 1\r\n") if self.o.dial_noise else ""
        if mode == "connect":
            return noise + "\r\nCONNECT 7200000\r\n"
        if mode == "ppp":
            return "~~~~"
        if mode == "nocarrier":
            return noise + "\r\nNO CARRIER\r\n"
        if mode == "error":
            return noise + "\r\nERROR\r\n"
        return noise

    def ok(self, text=None):
        return ("\r\n%s\r\n" % text if text is not None else "") + "\r\nOK\r\n"

    def answer(self, cmd):
        u = cmd.upper()
        t = self.t
        if u == "ATE0":
            self.echo = False
            return self.ok()
        if u == "ATE1":
            self.echo = not self.o.no_echo
            return self.ok()
        if u in ("AT", "ATZ") or u.startswith("AT+CFUN=") or u.startswith("AT^SYSCONFIG=") \
                or u.startswith("AT!ENTERCND=") or u.startswith("AT!UDPID="):
            return self.ok()
        if u in ("AT+GMM", "AT+CGMM"):
            return self.ok(self.o.model or MODELS.get(t, "GENERIC"))
        if u in ("AT+GMR", "AT+CGMR"):
            return self.ok("REV-%02d.01" % t)
        if u in ("AT+CGMI", "AT+GMI"):
            return self.ok("SIMULATED")
        if u == "AT+CGSN":
            return self.ok("3520990%08d" % t)
        if u == "AT!PCTEMPLIMITS?" and 3 <= t <= 6:
            return self.ok("HI CRIT: 100\r\nHI WARN: 90\r\nLO WARN: -30\r\nLO CRIT: -40")
        if u == "AT!PCTEMP?" and 3 <= t <= 6:
            return self.ok("Temperature: 41")
        if u.startswith("AT!DTEMP?") and t == 1:
            return self.ok("%d" % (38 if u.endswith("0") else 39))
        if u == "AT_OPATEMP?" and t == 9:
            return self.ok("_OPATEMP: 44,0,0,0,0,0")
        if u == "AT+QTEMP" and 12 <= t <= 15:
            return self.ok("+QTEMP: 30,31,32")
        if u == "AT*CNTI=0" and 1 <= t <= 6:
            return self.ok("*CNTI: 0,HSPA")
        if u == "AT+QNWINFO" and 12 <= t <= 15:
            return self.ok('+QNWINFO: "FDD LTE","26201","LTE BAND 3",1300')
        if u == "AT^HCSQ?" and t in (7, 8):
            return self.ok('^HCSQ: "WCDMA",30,30,58')
        if u == "AT_OCTI?" and t == 9:
            return self.ok("_OCTI: 0,0")
        if u == "AT_OWCTI?" and t == 9:
            return self.ok("_OWCTI: 3")
        if u == "AT+CSQ":
            return self.ok("+CSQ: 15,99")
        if u == "AT+CREG?":
            status = self.creg.pop(0) if len(self.creg) > 1 else self.creg[0]
            return self.ok("+CREG: 0,%d" % status)
        if u == "AT+COPS?":
            return self.ok('+COPS: 0,0,"Simulated Net",2')
        if u == "AT+CPIN?":
            if self.busy > 0:
                self.busy -= 1
                return "\r\n+CME ERROR: SIM busy\r\n"
            return self.ok("+CPIN: " + self.card.query())
        if u.startswith("AT+CPIN="):
            return self.ok() if self.card.enter(quoted_args(cmd[8:])) else "\r\n+CME ERROR: 16\r\n"
        if u in ("AT!RESET", "AT~RESET", "AT+CFUN=1,1"):
            return self.ok()
        if u == "AT+CIMI":
            return self.ok(self.o.imsi)
        if u.startswith("AT+CGDCONT=") or u == "ATH":
            return self.ok()
        if u == "AT+CGATT?":
            return self.ok("+CGATT: %d" % self.next_state(self.attach))
        if u == "AT+CGACT?":
            return self.ok("+CGACT: 1,%d" % self.next_state(self.context))
        if u == "AT+CGACT=0,1":
            if self.o.stuck_context:
                return "\r\nERROR\r\n"
            self.context = [0]
            return self.ok()
        if u == "AT+CGPADDR=1":
            return self.ok('+CGPADDR: 1,"10.64.0.2"')
        if u == "AT!GSTATUS?" and 1 <= t <= 6:
            return self.ok("!GSTATUS: \r\nCurrent Time:  1\t\tTemperature: 41")
        if u.startswith("ATD") and all(c in "0123456789*#+," for c in u[3:]) and len(u) > 3:
            return self.dial(cmd)
        return "\r\nERROR\r\n"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--link", required=True)
    p.add_argument("--type", type=int, default=12)
    p.add_argument("--transcript")
    p.add_argument("--state")
    p.add_argument("--sim-pin", default="1234")
    p.add_argument("--sim-puk", default="12345678")
    p.add_argument("--locked", default="none", choices=["none", "pin", "puk"])
    p.add_argument("--busy", type=int, default=0)
    p.add_argument("--silent", action="append", default=[])
    p.add_argument("--split", action="store_true")
    p.add_argument("--creg", default="")
    p.add_argument("--model", default="")
    p.add_argument("--no-echo", action="store_true")
    p.add_argument("--data-link")
    p.add_argument("--imsi", default="262011234567890")
    p.add_argument("--attach", default="")
    p.add_argument("--context", default="")
    p.add_argument("--dial", default="connect", choices=["connect", "ppp", "nocarrier", "error", "silent"])
    p.add_argument("--dial-noise", action="store_true")
    p.add_argument("--stuck-context", action="store_true")
    opts = p.parse_args()

    terminals = {}  # master fd: (slave fd, link path)
    for link in [opts.link] + ([opts.data_link] if opts.data_link else []):
        master, slave = os.openpty()
        tty.setraw(slave)
        tty.setraw(master)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(os.ttyname(slave), link)
        terminals[master] = (slave, link)
    modem = Modem(opts)
    modem.card.save()
    transcript = open(opts.transcript, "a", buffering=1) if opts.transcript else None
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    print("ready", flush=True)

    pending = {m: b"" for m in terminals}
    while not stop:
        try:
            ready, _, _ = select.select(list(terminals) + [sys.stdin], [], [], 0.5)
        except InterruptedError:
            continue
        if sys.stdin in ready and not sys.stdin.readline():
            break
        for master in terminals:
            if master not in ready:
                continue
            try:
                data = os.read(master, 4096)
            except OSError:
                # The other side closed: a new opener may come.
                time.sleep(0.05)
                continue
            pending[master] += data
            if os.environ.get("MODEM_SIM_DEBUG"):
                sys.stderr.write("sim read %r\n" % data)
            while b"\r" in pending[master]:
                raw, pending[master] = pending[master].split(b"\r", 1)
                cmd = raw.decode("latin-1").strip("\n")
                if not cmd:
                    continue
                if transcript:
                    transcript.write(cmd + "\n")
                if any(cmd.upper().startswith(s.upper()) for s in opts.silent):
                    continue
                reply = (cmd + "\r" if modem.echo else "") + modem.answer(cmd)
                out = reply.encode("latin-1")
                if opts.split and len(out) > 4:
                    os.write(master, out[:len(out) // 2])
                    time.sleep(0.05)
                    out = out[len(out) // 2:]
                os.write(master, out)
    for _, link in terminals.values():
        if os.path.lexists(link):
            os.unlink(link)


if __name__ == "__main__":
    main()
