#!/usr/bin/env python3
"""What the documents say about the filter's response is what the filter does.

    response_docs_test.py figure LIVEFIR_FILE SOURCE_DIR
        docs/response.svg is, byte for byte, what tools/plot-response.py
        draws from `LIVEFIR_FILE --response` (so a changed coefficient, or
        a changed plot, fails until the figure is drawn again).
    response_docs_test.py documents LIVEFIR_FILE SOURCE_DIR
        The README shows the figure at its top, and the numbers it gives
        for the response (the gain at 0 Hz, the 0 dB crossings, the dips
        and their frequencies, the treble's range, the delay) are those of
        `LIVEFIR_FILE --response`, rounded as the README rounds them (the
        delay is the group delay at every frequency); so are
        those that the man pages, the zip's README.txt and the changelog
        repeat.
"""
import re
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(sys.argv[3]) if len(sys.argv) == 4 else None
if SOURCE is not None:
    # No __pycache__ in the source tree.
    sys.dont_write_bytecode = True
    sys.path.insert(0, str(SOURCE / "tools/lib"))
    import response_table  # noqa: E402

FAILURES = []


def check(condition, message):
    if not condition:
        FAILURES.append(message)


def figure(tool):
    committed = SOURCE / "docs/response.svg"
    with tempfile.TemporaryDirectory() as scratch:
        drawn = Path(scratch) / "response.svg"
        run = subprocess.run([str(SOURCE / "tools/plot-response.py"), "--tool", tool,
                              "-o", str(drawn)], capture_output=True, text=True)
        if run.returncode != 0:
            FAILURES.append("tools/plot-response.py failed (python3-matplotlib is in "
                            "tools/install-deps.sh):\n" + run.stderr)
            return
        check(committed.exists() and drawn.read_bytes() == committed.read_bytes(),
              "docs/response.svg is not what tools/plot-response.py draws from "
              "`livefir-file --response`: run tools/plot-response.py and commit the figure")


def one_decimal(value):
    return "%.1f" % value


# The other documents' sentences about the response, with the numbers as
# fields; the text is compared with its lines joined and, in a man page, its
# escapes (\- and \ ) undone.
REPEATED = [
    ("docs/man/livefir.1",
     "The response is {dc} dB at 0 Hz, falling through 0 dB near {down} Hz to a dip of about "
     "{dip0} dB at {dip0_hz} Hz and {dip1} dB at {dip1_hz} Hz, back through 0 dB near {up} Hz, "
     "and {low} dB to {high} dB from {treble} kHz up"),
    ("docs/man/livefir.1", "it delays every frequency by the same {delay} samples ({delay_ms} ms)"),
    ("docs/man/livefir-file.1",
     "{dc} dB at 0 Hz, a dip of about {dip0} dB at {dip0_hz} Hz and {dip1} dB at {dip1_hz} Hz "
     "between its 0 dB crossings near {down} Hz and {up} Hz, and {low} dB to {high} dB from "
     "{treble} kHz up (at {rate} Hz;"),
    ("docs/man/livefir-file.1", "delays every frequency by {delay} samples"),
    ("packaging/README.txt.in",
     "The response: {dc} dB at 0 Hz, a dip of about {deepest} dB between {down} Hz and {up} Hz, "
     "and {low} dB to {high} dB from {treble} kHz up."),
    ("CHANGELOG.md",
     "({dc} dB at 0 Hz, a dip of {deepest} dB between {down} Hz and {up} Hz, {low} dB to "
     "{high} dB from {treble} kHz up; linear phase, {delay} samples of delay)"),
]


def fields(table):
    """The numbers as the documents round them."""
    (down, _), (up, _) = table.crossings()
    dips = table.dips()
    low, high = table.treble_range()
    delay = table.delay_samples()
    values = {
        "dc": "%+.1f" % table.dc_gain(), "down": "%d" % down, "up": "%d" % up,
        "deepest": one_decimal(min(g for _, g in dips)),
        "low": "%+.1f" % low, "high": "%+.1f" % high,
        "treble": "%g" % (response_table.TREBLE_FROM_HZ / 1000.0),
        "delay": "%d" % round(delay), "delay_ms": "%.1f" % (1000.0 * delay / table.rate),
        "rate": "%d" % round(table.rate),
    }
    for i, (frequency, gain) in enumerate(dips):
        values["dip%d" % i] = one_decimal(gain)
        values["dip%d_hz" % i] = "%d" % frequency
    return values


def repeated(table):
    if len(table.crossings()) != 2 or len(table.dips()) != 2:
        FAILURES.append("the documents describe a cut band with two 0 dB crossings and two "
                        "dips; --response has crossings %s and dips %s: rewrite them"
                        % (table.crossings(), table.dips()))
        return
    values = fields(table)
    for path, template in REPEATED:
        text = (SOURCE / path).read_text()
        if path.endswith((".1", ".1.in")):
            text = text.replace("\\-", "-").replace("\\ ", " ")
        flat = " ".join(text.split())
        expected = template.format(**values)
        check(expected in flat, "%s does not say: %s" % (path, expected))


def documents(tool):
    text = (SOURCE / "README.md").read_text()
    table, _ = response_table.from_tool(tool)
    repeated(table)

    # The figure, before the first section.
    top = text.split("\n## ", 1)[0]
    check(re.search(r"!\[[^\]]+\]\(docs/response\.svg\)", top) is not None,
          "the README does not show docs/response.svg above its first section")

    # The sentence about the response, its lines joined.
    flat = " ".join(text.split())
    match = re.search(r"The response[^:]*: (.*?)\. ", flat)
    if match is None:
        FAILURES.append("the README has no sentence 'The response...: ...'")
        return
    sentence = match.group(1)
    said_dc = re.findall(r"([+-]\d+\.\d) dB at 0 Hz", sentence)
    said_crossings = [int(f) for f in re.findall(r"0 dB near (\d+) Hz", sentence)]
    said_dips = [(int(f), g) for g, f in re.findall(r"(-\d+\.\d) dB \((\d+) Hz\)", sentence)]
    said_treble = re.findall(r"\+(\d+\.\d) dB to \+(\d+\.\d) dB from (\d+) kHz up", sentence)

    check(said_dc == ["+" + one_decimal(table.dc_gain())],
          "README: the gain at 0 Hz is %s, not %s"
          % ("%+.1f dB" % table.dc_gain(), said_dc))
    crossings = [int(f) for f, _ in table.crossings()]
    check(said_crossings == crossings,
          "README: the 0 dB crossings are at %s Hz, not %s" % (crossings, said_crossings))
    dips = [(int(f), one_decimal(g)) for f, g in table.dips()]
    check(said_dips == dips, "README: the dips are %s, not %s" % (dips, said_dips))
    low, high = table.treble_range()
    treble = [(one_decimal(low), one_decimal(high),
               "%g" % (response_table.TREBLE_FROM_HZ / 1000.0))]
    check(said_treble == treble,
          "README: from 2 kHz up the gain spans %s, not %s" % (treble, said_treble))

    delay = table.delay_samples()
    # "Every frequency by the same delay", as the figure's lower panel draws it.
    frequencies, delays = table.group_delays()
    off = [(f, d) for f, d in zip(frequencies, delays) if round(d) != round(delay)]
    check(not off, "README: the group delay is not %d samples at every frequency: %s"
          % (round(delay), off[:5]))
    said_delay = re.findall(r"by the same (\d+) samples \((\d+\.\d) ms\)", flat)
    check(said_delay == [("%d" % round(delay), "%.1f" % (1000.0 * delay / table.rate))],
          "README: the delay is %.3f samples, not %s" % (delay, said_delay))


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("figure", "documents"):
        sys.exit(__doc__)
    (figure if sys.argv[1] == "figure" else documents)(sys.argv[2])
    for failure in FAILURES:
        print("FAIL: " + failure)
    if FAILURES:
        sys.exit(1)
    what = "docs/response.svg and the table" if sys.argv[1] == "figure" else "the documents"
    print("response_docs_test %s: %s agree with --response" % (sys.argv[1], what))


if __name__ == "__main__":
    main()
