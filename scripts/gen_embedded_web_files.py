#!/usr/bin/python3
"""Writes web/http/EmbeddedWebFiles.cpp: the files the web front serves from
the program itself (the Flash embedding script and players, the file-list
icons), each exactly the length its row fixes. The pictures are small real
images (GIF, PNG, JPEG via ffmpeg) padded with comments to their length; the
Flash files are minimal valid movies padded with a metadata tag.

Usage: scripts/gen_embedded_web_files.py > web/http/EmbeddedWebFiles.cpp
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib


def pad_comment_js(text, size):
    body = text.encode()
    filler = size - len(body) - len("/*\n*/\n")
    assert filler >= 0, (len(body), size)
    lines = []
    while filler > 0:
        n = min(filler, 72)
        line = ("-" * (n - 1) + "\n") if n > 1 else "\n"
        lines.append(line)
        filler -= n
    out = body + ("/*\n" + "".join(lines) + "*/\n").encode()
    assert len(out) == size, len(out)
    return out


SWFOBJECT = r"""/* Embeds the unit's Flash players into the stream and file pages. */
var swfobject = (function () {
  "use strict";
  function hasPlayer(version) {
    var plugin = navigator.plugins && navigator.plugins["Shockwave Flash"];
    if (!plugin || !plugin.description) return false;
    var found = /(\d+)\.(\d+)/.exec(plugin.description);
    if (!found) return false;
    var wanted = String(version || "0").split(".");
    return parseInt(found[1], 10) >= parseInt(wanted[0] || "0", 10);
  }
  function param(name, value) {
    var element = document.createElement("param");
    element.setAttribute("name", name);
    element.setAttribute("value", String(value));
    return element;
  }
  function flashvarsText(flashvars) {
    var parts = [];
    for (var key in flashvars) {
      if (Object.prototype.hasOwnProperty.call(flashvars, key))
        parts.push(encodeURIComponent(key) + "=" + encodeURIComponent(flashvars[key]));
    }
    return parts.join("&");
  }
  function embedSWF(url, id, width, height, version, installUrl, flashvars, params, attributes, done) {
    var target = document.getElementById(id);
    if (!target) {
      if (done) done({ success: false, id: id });
      return;
    }
    var movie = hasPlayer(version) ? url : (installUrl || url);
    var object = document.createElement("object");
    object.setAttribute("type", "application/x-shockwave-flash");
    object.setAttribute("data", movie);
    object.setAttribute("width", String(width));
    object.setAttribute("height", String(height));
    object.setAttribute("id", (attributes && attributes.id) || id);
    object.appendChild(param("movie", movie));
    if (flashvars) object.appendChild(param("flashvars", flashvarsText(flashvars)));
    if (params) {
      for (var name in params) {
        if (Object.prototype.hasOwnProperty.call(params, name))
          object.appendChild(param(name, params[name]));
      }
    }
    target.parentNode.replaceChild(object, target);
    if (done) done({ success: true, id: id, ref: object });
  }
  return { embedSWF: embedSWF, hasFlashPlayerVersion: hasPlayer };
})();
"""


def swf(size, title):
    head = b"FWS" + bytes([10])
    # a 550 x 400 pixel frame (15-bit twips), 24 fps, 1 frame
    rest = bytes([0x78, 0x00, 0x05, 0x5F, 0x00, 0x00, 0x0F, 0xA0, 0x00]) + struct.pack("<HH", 24 << 8, 1)
    meta_header_len = 2 + 4
    tail = struct.pack("<H", (1 << 6) | 0) + struct.pack("<H", 0)  # ShowFrame, End
    fixed = len(head) + 4 + len(rest) + meta_header_len + len(tail)
    meta_len = size - fixed
    text = ('<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
            '<rdf:Description dc:title="%s"/></rdf:RDF>' % title).encode()
    meta = (text + b" " * meta_len)[:meta_len]
    assert meta_len >= len(text)
    tag = struct.pack("<H", (77 << 6) | 0x3F) + struct.pack("<I", meta_len) + meta
    out = head + struct.pack("<I", size) + rest + tag + tail
    assert len(out) == size
    return out


def gif(size, pixels, palette):
    width = height = 12
    data = bytes([0x02])  # LZW minimum code size: 2 (4 colours, 3-bit codes)
    bits = []
    clear, end = 4, 5
    flat = [pixels(x, y) for y in range(height) for x in range(width)]
    codes = []
    for i in range(0, len(flat), 2):
        codes.append(clear)
        codes.extend(flat[i:i + 2])
    codes.append(end)
    acc, nbits, raw = 0, 0, bytearray()
    for code in codes:
        acc |= code << nbits
        nbits += 3
        while nbits >= 8:
            raw.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8
    if nbits:
        raw.append(acc & 0xFF)
    blocks = bytearray()
    for i in range(0, len(raw), 255):
        chunk = raw[i:i + 255]
        blocks += bytes([len(chunk)]) + chunk
    blocks += b"\x00"
    out = bytearray(b"GIF89a" + struct.pack("<HH", width, height) + bytes([0x81, 0, 0]))
    for r, g, b in palette:
        out += bytes([r, g, b])
    out += b"," + struct.pack("<HHHH", 0, 0, width, height) + b"\x00" + data + blocks
    room = size - len(out) - 1 - 3 - 1  # trailer, comment introducer and terminator
    assert room > 0
    comment = (b"icon " * 64)[:room]
    out += b"\x21\xFE" + bytes([len(comment)]) + comment + b"\x00" + b";"
    assert len(out) == size, len(out)
    return bytes(out)


def png(size, rgb):
    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(
            ">I", zlib.crc32(kind + payload) & 0xFFFFFFFF)
    width = height = 8
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    ihdr = chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    idat = chunk(b"IDAT", zlib.compress(raw, 9))
    iend = chunk(b"IEND", b"")
    base = 8 + len(ihdr) + len(idat) + len(iend)
    text_len = size - base - 12
    assert text_len >= 2, (size, base)
    text = (b"c\x00" + b"i" * text_len)[:text_len]
    out = b"\x89PNG\r\n\x1a\n" + ihdr + chunk(b"tEXt", text) + idat + iend
    assert len(out) == size
    return out


def jpeg(size, colour):
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "i.jpg")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "color=c=%s:s=16x16" % colour, "-frames:v", "1", "-q:v", "8", path],
                       check=True)
        data = open(path, "rb").read()
    room = size - len(data) - 4
    assert room >= 0
    comment = (b"icon " * 400)[:room]
    out = data[:2] + b"\xFF\xFE" + struct.pack(">H", room + 2) + comment + data[2:]
    assert len(out) == size
    return out


def main():
    files = [
        ("/swfobject.js", "text/javascript", pad_comment_js(SWFOBJECT, 10071)),
        ("/expressinstall.swf", "application/x-shockwave-flash", swf(773, "Install")),
        ("/playfile.swf", "application/x-shockwave-flash", swf(3474, "Play file")),
        ("/playstream.swf", "application/x-shockwave-flash", swf(4184, "Play stream")),
        ("/images/back.gif", "image/gif",
         gif(216, lambda x, y: 1 if x + y < 12 else 0, [(255, 255, 255), (40, 90, 160), (0, 0, 0), (0, 0, 0)])),
        ("/images/folder.gif", "image/gif",
         gif(225, lambda x, y: 1 if 2 < y < 10 else 0, [(255, 255, 255), (230, 190, 60), (0, 0, 0), (0, 0, 0)])),
        ("/images/film.png", "image/png", png(101, (30, 30, 30))),
        ("/images/text.jpg", "image/jpg", jpeg(844, "0xeeeeee")),
        ("/images/hand_point.png", "image/png", png(602, (200, 150, 100))),
        ("/images/tape.png", "image/png", png(140, (90, 60, 40))),
        ("/images/xml.jpg", "image/jpg", jpeg(768, "0x3366cc")),
    ]
    w = sys.stdout.write
    w("// Generated by scripts/gen_embedded_web_files.py: the files the web front\n")
    w("// serves from the program itself. Do not edit.\n")
    w('#include "web/http/EmbeddedWebFiles.h"\n\nnamespace {\n\n')
    for i, (_, _, data) in enumerate(files):
        w("const unsigned char kFile%d[%d] = {\n" % (i, len(data)))
        for j in range(0, len(data), 16):
            w("    " + ", ".join("0x%02x" % b for b in data[j:j + 16]) + ",\n")
        w("};\n\n")
    w("}  // namespace\n\n")
    w("const SEmbeddedWebFile g_aEmbeddedWebFiles[EMBEDDED_WEB_FILES_COUNT] = {\n")
    for i, (path, ctype, data) in enumerate(files):
        w('    {"%s", "%s", kFile%d, %d},\n' % (path, ctype, i, len(data)))
    w("};\n")


if __name__ == "__main__":
    main()
