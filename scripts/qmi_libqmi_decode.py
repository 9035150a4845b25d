#!/usr/bin/python3
"""Decodes the QMUX frames of a QMI model transcript (scripts/qmi_sim.py)
with libqmi-glib, called through ctypes, for the QMI framing check.

  qmi_libqmi_decode.py TRANSCRIPT

One line per frame: "<U|M> service=<n> client=<n> transaction=<n>
message=<n> kind=<request|response|indication> tlvs=<type>:<hex>,...", or
"<U|M> error <text>" when libqmi refuses the frame; after a frame libqmi
decodes field by field, its printable form follows on lines starting with
"  | " (libqmi's own names and values).
"""

import ctypes
import sys

glib = ctypes.CDLL("libglib-2.0.so.0")
qmi = ctypes.CDLL("libqmi-glib.so.5")

glib.g_byte_array_new.restype = ctypes.c_void_p
glib.g_byte_array_append.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint]
glib.g_byte_array_append.restype = ctypes.c_void_p
glib.g_byte_array_unref.argtypes = [ctypes.c_void_p]
glib.g_free.argtypes = [ctypes.c_void_p]


class GError(ctypes.Structure):
    _fields_ = [("domain", ctypes.c_uint32), ("code", ctypes.c_int), ("message", ctypes.c_char_p)]


qmi.qmi_message_new_from_raw.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.POINTER(GError))]
qmi.qmi_message_new_from_raw.restype = ctypes.c_void_p
for name, restype in (("qmi_message_get_service", ctypes.c_int), ("qmi_message_get_client_id", ctypes.c_uint8),
                      ("qmi_message_get_transaction_id", ctypes.c_uint16),
                      ("qmi_message_get_message_id", ctypes.c_uint16), ("qmi_message_is_response", ctypes.c_int),
                      ("qmi_message_is_indication", ctypes.c_int)):
    getattr(qmi, name).argtypes = [ctypes.c_void_p]
    getattr(qmi, name).restype = restype
qmi.qmi_message_unref.argtypes = [ctypes.c_void_p]
qmi.qmi_message_get_printable_full.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p]
qmi.qmi_message_get_printable_full.restype = ctypes.c_void_p
TLV_FUNC = ctypes.CFUNCTYPE(None, ctypes.c_uint8, ctypes.POINTER(ctypes.c_uint8), ctypes.c_size_t, ctypes.c_void_p)
qmi.qmi_message_foreach_raw_tlv.argtypes = [ctypes.c_void_p, TLV_FUNC, ctypes.c_void_p]


def decode(who, frame):
    raw = glib.g_byte_array_new()
    glib.g_byte_array_append(raw, frame, len(frame))
    error = ctypes.POINTER(GError)()
    message = qmi.qmi_message_new_from_raw(raw, ctypes.byref(error))
    glib.g_byte_array_unref(raw)
    if not message:
        text = error.contents.message.decode() if error else "unknown"
        print("%s error %s" % (who, text))
        return
    tlvs = []

    def each(t, value, length, _):
        tlvs.append("%02X:%s" % (t, bytes(value[:length]).hex().upper()))

    qmi.qmi_message_foreach_raw_tlv(message, TLV_FUNC(each), None)
    kind = ("indication" if qmi.qmi_message_is_indication(message) else
            "response" if qmi.qmi_message_is_response(message) else "request")
    print("%s service=%d client=%d transaction=%d message=%d kind=%s tlvs=%s" % (
        who, qmi.qmi_message_get_service(message), qmi.qmi_message_get_client_id(message),
        qmi.qmi_message_get_transaction_id(message), qmi.qmi_message_get_message_id(message), kind,
        ",".join(tlvs)))
    printable = qmi.qmi_message_get_printable_full(message, None, b"  | ")
    if printable:
        # A value's own line ends (an NMEA sentence's) stay inside its block.
        text = ctypes.string_at(printable).decode("utf-8", "replace").replace("\r", "")
        for part in text.split("\n")[:-1] if text.endswith("\n") else text.split("\n"):
            sys.stdout.write((part if part.startswith("  | ") else "  | " + part) + "\n")
        glib.g_free(printable)
    qmi.qmi_message_unref(message)


def main():
    with open(sys.argv[1]) as transcript:
        for line in transcript:
            line = line.strip()
            if len(line) > 2:
                decode(line[0], bytes.fromhex(line[2:]))


if __name__ == "__main__":
    main()
