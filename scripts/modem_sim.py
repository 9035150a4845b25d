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
               [--nmea-link PATH] [--nmea-log FILE] [--answer CMD=TEXT]
               [--gps-enabled] [--sms-text-list FILE] [--sms-pdu-list FILE]
               [--no-text-list] [--sms-out FILE]

The packet-data commands: +CIMI gives --imsi; +CGATT? the states of
--attach in turn (the last one stays); +CGACT? those of --context, until
+CGACT=0,1 deactivates (refused with --stuck-context); ATD<digits> answers as --dial says ("ppp" sends PPP
frame flags "~" only, "silent" nothing), after an echo of the command and an
unsolicited line with --dial-noise. With --data-link a second terminal is
linked there and answers the same commands (the modem's data port).

GPS and SMS: the GPS commands of every make are accepted; --answer
'CMD=TEXT' gives the lines of TEXT (Python escapes) before OK to the command
CMD (AT!GPSSATINFO?, AT!GPSLOC?, ...), and AT!CUSTOM? holds "GPSENABLE"
with --gps-enabled. --nmea-link links the modem's NMEA port there: what the
unit writes on it is appended to the transcript as "NMEA <line>", and the
input line "nmea-next" writes the next piece of the --nmea-log file on it
(each piece ends in the middle of the next GGA sentence, so every GGA is cut
in two) and prints "nmea N" with the bytes written (0 at the end). +CMGL="ALL"
answers the --sms-text-list file (ERROR with --no-text-list), +CMGL=4 the
--sms-pdu-list file, each read afresh (a test may add messages at any time);
+CMGD=N deletes message N: later lists leave out its header and body lines.
+CMGS prompts with "> ", reads the
body to Ctrl-Z and appends {"command", "body", "format"} as a JSON line to
--sms-out (the format as +CMGF set it).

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
        self.answers = {}
        for a in opts.answer:
            cmd, _, text = a.partition("=")
            self.answers[cmd.upper()] = text.encode("latin-1").decode("unicode_escape")
        self.sms_format = 0
        self.sms_command = None  # the +CMGS whose body is awaited
        self.sms_deleted = set()  # indexes of +CMGD

    def sms_list(self, path):
        """The list file without the deleted messages (a "+CMGL: N," line and
        the lines up to the next one)."""
        out, keep = [], True
        for line in self.read_file(path).splitlines(True):
            if line.startswith("+CMGL: "):
                index = line[7:].split(",", 1)[0].strip()
                keep = not (index.isdigit() and int(index) in self.sms_deleted)
            if keep:
                out.append(line)
        return "".join(out)

    def read_file(self, path):
        if not path:
            return ""
        with open(path, "rb") as f:
            return f.read().decode("latin-1")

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
        if u in self.answers:
            return self.ok(self.answers[u])
        if u == "AT!CUSTOM?" and 1 <= t <= 6:
            return self.ok('!CUSTOM: \r\nGPSENABLE  0x01' if self.o.gps_enabled else "!CUSTOM: ")
        if u in ("AT!CUSTOM=\"GPSENABLE\",1", "AT!GPSEND=0", "AT!GPSCOLDSTART", "AT!GPSNMEAENABLE=1") \
                or u.startswith("AT!GPSTRACK=") or u in ("AT^WPDGP", "AT^WPEND", "AT_OGPS=2", "AT_OGPS=0") \
                or u.startswith("AT_OGPSMODE=") or u.startswith("AT+QGPSCFG=") \
                or u in ("AT+QGPS=1", "AT+QGPSEND", "AT+QGPSDEL=0"):
            return self.ok()
        if u == 'AT+CMGL="ALL"':
            if self.o.no_text_list:
                return "\r\nERROR\r\n"
            return "\r\n" + self.sms_list(self.o.sms_text_list) + "\r\nOK\r\n"
        if u == "AT+CMGL=4":
            return "\r\n" + self.sms_list(self.o.sms_pdu_list) + "\r\nOK\r\n"
        if u.startswith("AT+CMGD="):
            if u[8:].isdigit():
                self.sms_deleted.add(int(u[8:]))
            return self.ok()
        if u.startswith("AT+CGSMS="):
            return self.ok()
        if u.startswith("AT+CMGF="):
            self.sms_format = int(u[8:] or 0)
            return self.ok()
        if u.startswith("AT+CMGS="):
            self.sms_command = cmd
            return "\r\n> "
        if u.startswith("ATD") and all(c in "0123456789*#+," for c in u[3:]) and len(u) > 3:
            return self.dial(cmd)
        return "\r\nERROR\r\n"


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def nmea_pieces(log):
    """The log cut so that each piece ends in the middle of a GGA sentence."""
    starts = [i for i in range(len(log)) if log.startswith(b"$GPGGA", i) or log.startswith(b"$GNGGA", i)]
    cuts = []
    for start in starts[1:]:
        end = log.find(b"\n", start)
        cuts.append(start + ((end if end > 0 else len(log)) - start) // 2)
    pieces, last = [], 0
    for cut in cuts + [len(log)]:
        pieces.append(log[last:cut])
        last = cut
    return [p for p in pieces if p]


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
    p.add_argument("--nmea-link")
    p.add_argument("--nmea-log")
    p.add_argument("--answer", action="append", default=[])
    p.add_argument("--gps-enabled", action="store_true")
    p.add_argument("--sms-text-list")
    p.add_argument("--sms-pdu-list")
    p.add_argument("--no-text-list", action="store_true")
    p.add_argument("--sms-out")
    opts = p.parse_args()

    terminals = {}  # master fd: (slave fd, link path)
    nmea_master = None
    for link in [opts.link] + ([opts.data_link] if opts.data_link else []) + \
            ([opts.nmea_link] if opts.nmea_link else []):
        master, slave = os.openpty()
        if link == opts.nmea_link:
            nmea_master = master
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

    pieces = nmea_pieces(modem.read_file(opts.nmea_log).encode("latin-1")) if opts.nmea_log else []
    pending = {m: b"" for m in terminals}
    while not stop:
        try:
            ready, _, _ = select.select(list(terminals) + [sys.stdin], [], [], 0.5)
        except InterruptedError:
            continue
        ended = False
        if sys.stdin in ready:
            line = sys.stdin.readline()
            # What the unit wrote before the end is still read and recorded.
            ended = not line
            if ended:
                ready, _, _ = select.select(list(terminals), [], [], 0.01)
            elif line.strip() == "nmea-next" and nmea_master is not None:
                piece = pieces.pop(0) if pieces else b""
                write_all(nmea_master, piece)
                print("nmea %d" % len(piece), flush=True)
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
            if master == nmea_master:
                while b"\n" in pending[master]:
                    raw, pending[master] = pending[master].split(b"\n", 1)
                    if transcript:
                        transcript.write("NMEA " + raw.decode("latin-1") + "\n")
                continue
            if modem.sms_command is not None:
                if b"\x1a" not in pending[master]:
                    continue
                body, pending[master] = pending[master].split(b"\x1a", 1)
                if opts.sms_out:
                    with open(opts.sms_out, "a") as f:
                        f.write(json.dumps({"command": modem.sms_command, "body": body.decode("latin-1"),
                                            "format": modem.sms_format}) + "\n")
                modem.sms_command = None
                write_all(master, b"\r\n+CMGS: 7\r\n\r\nOK\r\n")
            while b"\r" in pending[master] and modem.sms_command is None:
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
                write_all(master, out)
        if ended:
            break
    for _, link in terminals.values():
        if os.path.lexists(link):
            os.unlink(link)


if __name__ == "__main__":
    main()
