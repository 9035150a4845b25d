#!/usr/bin/python3
"""Canonical dump of XML files as read by expat, for comparison with our own
parser. Usage: expat_dump.py FILE...

For each file: a line "== <file>", then either "refused" or the elements in
document order:
  <NAME            start of an element
  @NAME=VALUE      its attributes, sorted by name (namespace declarations left out)
  text=TEXT        its text, when not empty
  >                end of the element
NAME is "{uri}local" for a name in a namespace, else the local name. Strings
are printed with \\ as \\\\ and every character outside 0x20..0x7E as \\u{HEX}.

Text follows the rules of our tree, which keeps one text per element: every
piece of character data between two items of markup (tags, processing
instructions) loses its leading white space (tab, CR, LF, space), and the
pieces of one element are joined.
"""
import sys
import xml.parsers.expat

WHITE = " \t\r\n"


def esc(s):
    out = []
    for ch in s:
        o = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif 0x20 <= o <= 0x7E:
            out.append(ch)
        else:
            out.append("\\u{%X}" % o)
    return "".join(out)


def name(n):
    if " " in n:
        uri, local = n.split(" ", 1)
        return "{%s}%s" % (uri, local)
    return n


def dump(data):
    lines = []
    stack = []  # [text pieces joined]
    piece = []

    def flush():
        if stack and piece:
            stack[-1].append("".join(piece).lstrip(WHITE))
        piece.clear()

    def start(n, attrs):
        flush()
        lines.append("<" + esc(name(n)))
        for k in sorted(attrs, key=lambda a: esc(name(a))):
            lines.append("@%s=%s" % (esc(name(k)), esc(attrs[k])))
        stack.append([])

    def end(n):
        flush()
        text = "".join(stack.pop())
        if text:
            lines.append("text=" + esc(text))
        lines.append(">")

    def chars(d):
        piece.append(d)

    def pi(target, d):
        flush()

    p = xml.parsers.expat.ParserCreate(namespace_separator=" ")
    p.StartElementHandler = start
    p.EndElementHandler = end
    p.CharacterDataHandler = chars
    p.ProcessingInstructionHandler = pi
    p.CommentHandler = lambda d: flush()
    p.StartCdataSectionHandler = flush
    p.EndCdataSectionHandler = flush
    # No DTD is loaded and no external entity is ever fetched.
    p.SetParamEntityParsing(xml.parsers.expat.XML_PARAM_ENTITY_PARSING_NEVER)
    p.ExternalEntityRefHandler = lambda *a: 1
    try:
        p.Parse(data, True)
    except xml.parsers.expat.ExpatError as e:
        return ["refused line %d column %d: %s" % (e.lineno, e.offset + 1, e)]
    except (LookupError, UnicodeError) as e:
        # An encoding name python knows no codec for.
        return ["refused: %s" % e]
    return lines


def main():
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            data = f.read()
        print("== " + path)
        for line in dump(data):
            print(line)


if __name__ == "__main__":
    main()
