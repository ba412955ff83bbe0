#!/usr/bin/env python3
"""The message finder of man_diagnostics_test.py, on small sources: each
case is a file and the messages (… for a part that varies) it must find,
no more and no less. A finder that misses a way of printing a message
would let that message go undocumented without a failure."""
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import man_diagnostics_test as finder  # noqa: E402

CASES = [
    ("printf formats of the console layer, %% as a percent sign",
     r'''void Run() {
           ConsolePrint("Can not open %s device\n", name);
           ReportError("livefir: %llu samples clipped (%.2f%%)\n", n, share);
         }''',
     {"Can not open … device", "livefir: … samples clipped (…%)"}),
    ("a %s whose argument is a named constant or a literal prints that text",
     r'''constexpr char kPrompt[] = "Press a key to go on\n";
         void Go() { ConsolePrint("%s", kPrompt); ReportError("%s: %s failed\n", "livefir", name); }''',
     {"Press a key to go on", "livefir: … failed"}),
    ("a function of its own that writes a text to standard error, and one that hands on to it",
     r'''void Warn(const std::string& text) { std::fputs(text.c_str(), stderr); }
         int Usage(const std::string& message) { Warn(message + " (see --help)"); return 2; }
         int Main() { Usage("unknown option '" + arg + "'"); Warn("disk full: " + path); }''',
     {"(see --help)", "unknown option '…'", "disk full:"}),
    ("a function that prints a text it is handed as the whole message, handed the text a "
     "function returns (a buffer filled with snprintf as its format), one message per line; "
     "a function that may return a text looked up is a part that varies",
     r'''std::string Line() { char line[64]; std::snprintf(line, sizeof line, "rate %dHz\n", r); return line; }
         std::string Both() { return Line() + "Press a key\n"; }
         std::string Named(int code) { if (code == 1) return "one"; return table[code]; }
         void Announce(const char* text) { ConsolePrint("%s", text); }
         void Go() { Announce(Both().c_str()); ReportError("code %s unknown\n", Named(2).c_str()); }''',
     {"rate …Hz", "Press a key", "code … unknown"}),
    ("a method that writes to STDERR_FILENO through write(2)",
     r'''void Reporter::Say(const char* text) { write(STDERR_FILENO, text, strlen(text)); }
         void Go(Reporter& r) { r.Say("the input ended early"); }''',
     {"the input ended early"}),
    ("writes to standard error with the C library or a stream; standard output is no diagnostic",
     r'''int main() {
           std::fprintf(stderr, "livefir: %s\n", "out of memory");
           fputs("cannot start\n", stderr);
           write(STDERR_FILENO, "no terminal\n", 12);
           perror("cannot open the tty");
           std::cerr << "livefir: " << count << " blocks lost" << std::endl;
           std::fputs("usage: shown on standard output\n", stdout);
           std::printf("also standard output\n");
         }''',
     {"livefir: out of memory", "cannot start", "no terminal", "cannot open the tty:",
      "livefir: … blocks lost"}),
    ("a named constant counts as its text; a variable does not",
     r'''constexpr char kNote[] = "filter started at %d Hz";
         void Go(Output& output) {
           output.name = "standard output";
           ReportError(kNote, 44100);
           ReportError("cannot write %s", output.name);
         }''',
     {"filter started at … Hz", "cannot write"}),
    ("each branch of a choice is a message of its own",
     r'''void Fail(const std::string& m) { std::cerr << m; }
         void Go(int n) { Fail("got " + std::to_string(n) + (n == 1 ? " file" : " files")); }''',
     {"got … file", "got … files"}),
    ("comments and strings that only look like calls are no messages",
     r'''// ConsolePrint("a comment\n");
         /* ReportError("another one\n"); */
         const char* text = "ReportError(\"in a string\")";
         void Go() { ConsolePrint("Press a key to go on\n"); }''',
     {"Press a key to go on"}),
    ("text of fewer than three letters is nothing to check",
     r'''void Go() { ReportError("%s: %s\n", a, b); ConsolePrint("\n"); }''',
     set()),
]


def main():
    failures = 0
    for name, source, expected in CASES:
        with tempfile.TemporaryDirectory() as folder:
            Path(folder, "case.cpp").write_text(source, encoding="utf-8")
            found, _ = finder.messages_under(folder)
        got = {shown for _, shown, _, _ in found}
        if got != expected:
            failures += 1
            print(f"FAIL: {name}: found {sorted(got)}, expected {sorted(expected)}")
        else:
            print(f"ok: {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
