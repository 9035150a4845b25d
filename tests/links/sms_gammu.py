#!/usr/bin/python3
"""The SMS side of the AT modem tests, done by python3-gammu.

  sms_gammu.py pdu-list SPEC OUT   a +CMGL=4 listing of SMS-DELIVER PDUs:
                                   SPEC is JSON [{"index", "stat", "number",
                                   "text"}, ...]; OUT gets the listing lines
  sms_gammu.py decode-out FILE     the simulator's --sms-out lines decoded:
                                   one JSON line {"format", "number", "text",
                                   "coding", "command"} each (text mode: the
                                   number from the command, the body as text)
"""

import datetime
import json
import sys

import gammu


def deliver(number, text):
    coding = "Default_No_Compression"
    if any(ord(c) > 127 for c in text):
        coding = "Unicode_No_Compression"
    when = datetime.datetime(2026, 12, 20, 12, 0, 0)
    sms = {"Number": number, "Text": text, "Type": "Deliver", "Coding": coding,
           "SMSC": {"Location": 0, "Number": "+491710760000"}, "DateTime": when, "SMSCDateTime": when,
           "Folder": 1, "Location": 0, "InboxFolder": 1, "State": "UnRead", "Class": -1,
           "MessageReference": 0, "ReplaceMessage": 0, "RejectDuplicates": 0, "Length": 0, "Name": "",
           "Memory": "SM", "DeliveryStatus": 0, "ReplyViaSameSMSC": 0,
           "UDH": {"Type": "NoUDH", "Text": b"", "ID8bit": -1, "ID16bit": -1, "PartNumber": -1, "AllParts": -1}}
    pdu = gammu.EncodePDU(sms, Layout="Deliver")
    # The TPDU's length leaves out the service-centre field.
    return pdu.hex().upper(), len(pdu) - 1 - pdu[0]


def pdu_list(spec, out):
    lines = []
    for m in json.load(open(spec)):
        hexpdu, length = deliver(m["number"], m["text"])
        lines.append("+CMGL: %d,%d,,%d\r\n%s\r\n" % (m["index"], m["stat"], length, hexpdu))
    open(out, "w", newline="").write("".join(lines))


def decode_out(path):
    for line in open(path):
        sent = json.loads(line)
        if sent["format"] == 1:
            number = sent["command"].split('"')[1]
            print(json.dumps({"format": 1, "number": number, "text": sent["body"], "coding": "Text",
                              "command": sent["command"]}))
            continue
        d = gammu.DecodePDU(bytes.fromhex(sent["body"]))
        print(json.dumps({"format": 0, "number": d["Number"], "text": d["Text"], "coding": d["Coding"],
                          "command": sent["command"]}))


if __name__ == "__main__":
    if sys.argv[1] == "pdu-list":
        pdu_list(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "decode-out":
        decode_out(sys.argv[2])
