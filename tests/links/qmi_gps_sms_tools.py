#!/usr/bin/python3
"""Independent readings for the QMI manager's GPS and SMS tests.

  qmi_gps_sms_tools.py nmea FILE    one "LAT LON" line per GGA (pynmea2)
  qmi_gps_sms_tools.py submit HEX   the SMS-SUBMIT PDU (with its SMSC
                                    field) as "NUMBER|TEXT" (python3-gammu)
  qmi_gps_sms_tools.py deliver NUMBER TEXT
                                    an SMS-DELIVER PDU (no SMSC address,
                                    7-bit) in hex, read back by gammu first
"""

import sys


def nmea(path):
    import pynmea2
    with open(path) as log:
        for line in log:
            message = pynmea2.parse(line.strip())
            if message.sentence_type == "GGA":
                print("%.9f %.9f" % (message.latitude, message.longitude))


def submit(hex_pdu):
    import gammu
    sms = gammu.DecodePDU(bytes.fromhex(hex_pdu), True)
    sys.stdout.write("%s|%s" % (sms["Number"], sms["Text"]))


def septets(text):
    bits, out, count = 0, bytearray(), 0
    for ch in text:
        bits |= (ord(ch) & 0x7F) << count
        count += 7
        while count >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            count -= 8
    if count:
        out.append(bits & 0xFF)
    return bytes(out)


def deliver(number, text):
    import gammu
    international = number.startswith("+")
    digits = number.lstrip("+")
    semi = digits + ("F" if len(digits) % 2 else "")
    address = bytes(int(semi[i + 1] + semi[i], 16) for i in range(0, len(semi), 2))
    pdu = (bytes([0, 0x04, len(digits), 0x91 if international else 0x81]) + address +
           bytes([0, 0]) + bytes.fromhex("62122011300000") + bytes([len(text)]) + septets(text))
    sms = gammu.DecodePDU(pdu, True)
    assert sms["Number"] == number and sms["Text"] == text, sms
    print(pdu.hex().upper())


if __name__ == "__main__":
    {"nmea": lambda: nmea(sys.argv[2]), "submit": lambda: submit(sys.argv[2]),
     "deliver": lambda: deliver(sys.argv[2], sys.argv[3])}[sys.argv[1]]()
