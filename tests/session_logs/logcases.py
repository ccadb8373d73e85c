#!/usr/bin/env python3
"""Documents and expectations of the log and report export tests, built independently of the
library: the XML with xml.etree (escaped by it), the text log with Python's printf-style
formatting, the HTML cells read back with html.parser and LibreOffice's CSV with the csv module.

  logcases.py make log|report CASE DIR   writes DIR/doc.xml, DIR/expect.json (and DIR/expect.txt)
  logcases.py check-html DIR FILE        the table cells of FILE against DIR/expect.json
  logcases.py check-csv DIR FILE         the cells of a CSV file against DIR/expect.json
"""
import csv
import html.parser
import json
import sys
import xml.etree.ElementTree as ET

LOG_TITLES = ["laLogTime", "laLogMajorType", "laLogMinorType", "laLogChannel", "laLogRemoteUser", "laLogRemoteIP"]
LOG_VALUES = ["LogTime", "MajorType", "MinorType", "ChannelId", "UserName", "RemoteAddress"]
TITLES = ["Time", "Major type", "Minor type", "Channel", "User", "Remote address"]
MISSING = None


def entry(i):
    return ["2026-12-%02dT10:%02d:00" % (i % 28 + 1, i % 60), "Operation", "Remote login %d" % i,
            str(i % 4 + 1), "admin%d" % i, "192.168.1.%d" % (i % 250 + 1)]


# Log cases: titles (None drops the element), entries (None drops a value element), and the
# shape of the document.
LOG = {
    "basic": dict(entries=[entry(1), entry(2)]),
    "missing": dict(entries=[entry(1)[:3] + [MISSING] + entry(1)[4:], entry(2)[:4] + ["", MISSING]]),
    "empty": dict(entries=[]),
    "many": dict(entries=[entry(i) for i in range(1, 13)]),
    "long": dict(titles=["T" * 40] + TITLES[1:], entries=[entry(1)[:2] + ["x" * 3000] + entry(1)[3:]]),
    "escapes": dict(entries=[["a<b&c", "\"quoted\"", "it's", "x>y", "Zo\u00eb \u6771\u4eac", "&amp;"]]),
    "interleaved": dict(entries=[entry(1), entry(2), entry(3)], interleave=True),
    "nodecl": dict(entries=[entry(1)], declaration=False),
    "nomatchlist": dict(entries=[], matchlist=False),
    "notitle": dict(titles=TITLES[:3] + [MISSING] + TITLES[4:], entries=[entry(1)]),
    "noroot": dict(entries=[entry(1)], root="SearchResult"),
}

# Report cases: the NameList text, the titles by element name, the rows (dicts by element
# name), the columns the table shows.
REPORT = {
    "basic": dict(names="a, b,,c", titles={"a": "Alpha", "b": "Beta", "c": "Gamma"},
                  rows=[{"a": "1", "b": "2", "c": "3"}, {"a": "4", "b": "", "c": "6"}], columns=["a", "b", "c"]),
    "twoword": dict(names="Name extra words, Value", titles={"Name": "Name", "Value": "Value"},
                    rows=[{"Name": "n1", "Value": "v1"}], columns=["Name", "Value"]),
    # The parser trims a text's leading space, so the blank piece stands between two names.
    "blankname": dict(names="a, ,x", titles={"a": "A", "x": "X"}, rows=[{"a": "0", "x": "1"}], columns=["a", "", "x"]),
    "norows": dict(names="a,b", titles={"a": "A", "b": "B"}, rows=[], columns=["a", "b"]),
    "notbody": dict(names="a,b", titles={"a": "A", "b": "B"}, rows=[], columns=["a", "b"], body=False),
    "missingcell": dict(names="a,b,c", titles={"a": "A", "b": "B", "c": "C"},
                        rows=[{"a": "1", "c": "3"}, {"a": "4", "b": "5", "c": "6"}], columns=["a", "b", "c"]),
    "escapes": dict(names="a,b", titles={"a": "<A>", "b": "B&B"},
                    rows=[{"a": "a<b&c", "b": "say \"hi\" it's"}, {"a": "Zo\u00eb", "b": "\u6771\u4eac"}],
                    columns=["a", "b"]),
    "nonamelist": dict(names=None, titles={"a": "A"}, rows=[], columns=["a"]),
    "emptynamelist": dict(names="", titles={"a": "A"}, rows=[], columns=["a"]),
    "notitle": dict(names="a,b", titles={"a": "A"}, rows=[{"a": "1", "b": "2"}], columns=["a", "b"]),
}


def text_of(parent, tag, value):
    if value is not MISSING:
        ET.SubElement(parent, tag).text = value or None


def write_doc(root, path, declaration=True):
    ET.ElementTree(root).write(path, encoding="utf-8", xml_declaration=declaration)


def make_log(case, d):
    c = LOG[case]
    titles = c.get("titles", TITLES)
    root = ET.Element(c.get("root", "CMSearchResult"))
    for tag, t in zip(LOG_TITLES, titles):
        text_of(root, tag, t)
    if c.get("matchlist", True):
        ml = ET.SubElement(root, "matchList")
        ET.SubElement(ml, "numOfMatches").text = str(len(c["entries"]))
        for n, e in enumerate(c["entries"]):
            if c.get("interleave"):
                ET.SubElement(ml, "searchMatchItemCount").text = str(n)
            item = ET.SubElement(ml, "SEARCHMATCHITEM" if c.get("interleave") and n % 2 else "searchMatchItem")
            for tag, v in zip(LOG_VALUES, e):
                text_of(item, tag.lower() if c.get("interleave") else tag, v)
    write_doc(root, d + "/doc.xml", c.get("declaration", True))
    fix = lambda v: "" if v is None else v
    rows = [[fix(t) for t in titles]] + [[fix(v) for v in e] for e in c["entries"]]
    # Formatted as bytes: printf pads by bytes, not by characters.
    fmt = b"%-10s%-30s%-25s%-25s%-20s%-35s%-30s\r\n"
    enc = lambda r: tuple(v.encode("utf-8") for v in r)
    text = fmt % ((b" ",) + enc(rows[0]))
    for n, e in enumerate(rows[1:], 1):
        text += (b"%-10d" % n) + (fmt[5:] % enc(e))
    with open(d + "/expect.txt", "wb") as f:
        f.write(text)
    with open(d + "/expect.json", "w") as f:
        json.dump(rows, f)


def make_report(case, d):
    c = REPORT[case]
    root = ET.Element("KVTable")
    head = ET.SubElement(root, "tHead")
    if c["names"] is not None:
        ET.SubElement(head, "NameList").text = c["names"] or None
    for tag, t in c["titles"].items():
        ET.SubElement(head, tag).text = t
    if c.get("body", True):
        body = ET.SubElement(root, "tBody")
        for r in c["rows"]:
            item = ET.SubElement(body, "tDataItem")
            # Cells in reverse order: lookup is by name, not by place.
            for tag in reversed(list(r)):
                ET.SubElement(item, tag).text = r[tag] or None
    write_doc(root, d + "/doc.xml")
    rows = [[c["titles"].get(k, "") for k in c["columns"]]]
    for r in c["rows"]:
        if any(k not in r for k in c["columns"]):
            break
        rows.append([r[k] for k in c["columns"]])
    with open(d + "/expect.json", "w") as f:
        json.dump(rows, f)


class Cells(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.rows, self.cell = [], None

    def handle_starttag(self, tag, attrs):
        if tag == "tr":
            self.rows.append([])
        elif tag == "td":
            self.cell = ""

    def handle_endtag(self, tag):
        if tag == "td":
            # The line feed that ends the td tag is not part of the cell.
            self.rows[-1].append(self.cell[1:] if self.cell.startswith("\n") else self.cell)
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


def compare(got, d):
    want = json.load(open(d + "/expect.json"))
    if got != want:
        print("cells differ\n got: %r\nwant: %r" % (got, want))
        return 1
    return 0


def main(argv):
    if argv[1] == "make":
        (make_log if argv[2] == "log" else make_report)(argv[3], argv[4])
        return 0
    if argv[1] == "check-html":
        p = Cells()
        # The head holds two GBK names; the cells are UTF-8.
        p.feed(open(argv[3], encoding="utf-8", errors="surrogateescape").read())
        p.close()
        return compare(p.rows, argv[2])
    if argv[1] == "check-csv":
        with open(argv[3], newline="", encoding="utf-8") as f:
            rows = [r for r in csv.reader(f)]
        return compare(rows, argv[2])
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
