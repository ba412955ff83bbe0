#!/usr/bin/env python3
"""Every message a program can print is explained in its man page.

    man_diagnostics_test.py SOURCE_DIR=PAGE ...

For each pair, the messages of the C++ code under SOURCE_DIR must each match
an entry of PAGE's DIAGNOSTICS section (a .TP or .TQ tag), and each entry
must match a message that the code can print: a new message without an
entry fails, and so does an entry whose message the code no longer prints.

A message is the text handed to a message function:
  - the console layer's ConsolePrint and ReportError (printf formats, with
    a %s whose argument is a known text standing for that text);
  - any function that takes a text parameter and writes to standard error
    itself (such as an offline tool's Fail);
  - any function with a text parameter that hands the parameter on to one
    of those, as the start of the message (such as UsageError) or as the
    whole of it (ConsolePrint("%s", text)).
  - the C library's and the streams' writes to standard error (fprintf,
    fputs, dprintf, write, perror, std::cerr).
The text of a call is made of its string literals (a named string constant
counts as its literal, and a call of a function that returns known text as
the text it returns: a buffer it fills with snprintf as that format); everything
else in it, and every printf conversion, stands for some text, and so does
the wording on the page in its place (\\fIIN\\fR and the like). A choice
(c ? "a" : "b") gives one message per branch, and each line of a message is
one of its own. So a message added with any of these functions, in any
file, is found without this test being told about it.
"""
import re
import sys
from pathlib import Path

BASE_SINKS = {"ConsolePrint", "ReportError"}
STDERR_TOKENS = {"stderr", "cerr", "STDERR_FILENO"}
TEXT_TYPES = {"string", "string_view", "char"}
KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype",
            "alignof", "alignas", "static_assert", "noexcept", "requires", "defined"}
# A message with fewer letters than this in its literal text says nothing
# that a page could be checked against (a bare ": " between two names).
MIN_LETTERS = 3

TOKEN = re.compile(r"""
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^(\s]*)\((?P<rawbody>.*?)\)(?P=delim)")
  | (?P<string>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<char>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<number>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<punct>::|->|&&|\|\||<<|>>|[-+*/%=!<>&|^~?:;,.(){}\[\]#])
  | (?P<space>\s+)
""", re.VERBOSE | re.DOTALL)

ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'",
           "a": "\a", "b": "\b", "f": "\f", "v": "\v", "?": "?", "e": "\x1b"}


def unescape_c(body):
    def one(m):
        text = m.group(1)
        if text[0] == "x":
            return chr(int(text[1:], 16))
        if text[0] in "01234567" and len(text) > 1:
            return chr(int(text, 8))
        return ESCAPES.get(text, text)
    return re.sub(r"\\(x[0-9a-fA-F]+|[0-7]{1,3}|.)", one, body)


class Token:
    def __init__(self, kind, text, value, line):
        self.kind, self.text, self.value, self.line = kind, text, value, line

    def __repr__(self):
        return f"{self.kind}:{self.text}"


def tokenize(source):
    tokens, line, pos = [], 1, 0
    while pos < len(source):
        m = TOKEN.match(source, pos)
        if m is None:  # a stray character (such as a backslash): skip it
            pos += 1
            continue
        kind = m.lastgroup if m.lastgroup not in ("delim", "rawbody") else "raw"
        text = m.group(0)
        if kind == "raw":
            tokens.append(Token("string", text, m.group("rawbody"), line))
        elif kind == "string":
            body = text[text.index('"') + 1:-1]
            tokens.append(Token("string", text, unescape_c(body), line))
        elif kind not in ("comment", "space"):
            tokens.append(Token(kind, text, None, line))
        line += text.count("\n")
        pos = m.end()
    return tokens


def matching(tokens, i):
    """Index of the bracket that closes tokens[i]."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    opener, closer, depth = tokens[i].text, pairs[tokens[i].text], 0
    for j in range(i, len(tokens)):
        if tokens[j].text == opener:
            depth += 1
        elif tokens[j].text == closer:
            depth -= 1
            if depth == 0:
                return j
    return len(tokens) - 1


def split_top(tokens, separator):
    """Splits a token list at top-level separators (outside brackets)."""
    parts, current, depth = [], [], 0
    for t in tokens:
        if t.text in "([{":
            depth += 1
        elif t.text in ")]}":
            depth -= 1
        if depth == 0 and t.text == separator:
            parts.append(current)
            current = []
        else:
            current.append(t)
    parts.append(current)
    return parts


class Function:
    def __init__(self, name, params, body, path, returns_text=False):
        self.name, self.params, self.body, self.path = name, params, body, path
        self.returns_text = returns_text

    def text_params(self):
        """(position, name) of the parameters that hold text."""
        result = []
        for position, param in enumerate(split_top(self.params, ",")):
            words = [t.text for t in param if t.kind == "ident"]
            if words and TEXT_TYPES & set(words[:-1]):
                if "char" in words and not any(t.text == "*" for t in param):
                    continue  # a single character
                result.append((position, words[-1]))
        return result


def functions_of(tokens, path):
    """The function definitions in a file: name, parameter and body tokens."""
    found = []
    for i, t in enumerate(tokens):
        if t.text != "{":
            continue
        j = i - 1
        while j >= 0 and tokens[j].text in ("const", "noexcept", "override", "final", "mutable"):
            j -= 1
        if j < 0 or tokens[j].text != ")":
            continue
        depth, k = 0, j
        while k >= 0:
            if tokens[k].text == ")":
                depth += 1
            elif tokens[k].text == "(":
                depth -= 1
                if depth == 0:
                    break
            k -= 1
        if k <= 0 or tokens[k - 1].kind != "ident" or tokens[k - 1].text in KEYWORDS:
            continue
        before = [x.text for x in tokens[max(0, k - 3):k - 1]]
        returns_text = before[-1:] in (["string"], ["string_view"]) or before[-2:] == ["char", "*"]
        found.append(Function(tokens[k - 1].text, tokens[k + 1:j], tokens[i + 1:matching(tokens, i)],
                              path, returns_text))
    return found


def string_constants(tokens):
    """NAME -> text, for every constant NAME[] = "..." or NAME = "..." (or {"..."})."""
    constants = {}
    for i, t in enumerate(tokens):
        if t.kind != "ident" or (i > 0 and tokens[i - 1].text in (".", "->")):
            continue
        start = i
        while start > 0 and tokens[start - 1].text not in (";", "{", "}", "(", ","):
            start -= 1
        if not {"const", "constexpr"} & {x.text for x in tokens[start:i]}:
            continue  # a variable, whose text may change
        j = i + 1
        if j + 1 < len(tokens) and tokens[j].text == "[" and tokens[j + 1].text == "]":
            j += 2
        if j < len(tokens) and tokens[j].text in ("=", "{"):
            j += 1
            text = []
            while j < len(tokens) and tokens[j].kind == "string":
                text.append(tokens[j].value)
                j += 1
            if text and j < len(tokens) and tokens[j].text in (";", "}", ","):
                constants[t.text] = "".join(text)
    return constants


HOLE = object()
# name -> the functions of that name that return text, for texts() to read a
# call of one as the text it returns; filled by messages_under.
TEXT_FUNCTIONS = {}
PRINTF = re.compile(r"%(?:%|[-+ #0]*(?:\*|\d+)?(?:\.(?:\*|\d+))?(?:hh|h|ll|l|j|z|t|L)?[diouxXeEfgGcspn])")


def texts(tokens, constants):
    """The messages an argument can make: lists of literal strings and HOLEs."""
    variants = [[]]
    i = 0
    while i < len(tokens):
        t = tokens[i]
        if t.text == "(":
            end = matching(tokens, i)
            inner = tokens[i + 1:end]
            branches = split_top(inner, "?")
            if len(branches) == 2:
                choices = split_top(branches[1], ":")
                alternatives = []
                for choice in choices:
                    alternatives += texts(choice, constants)
                variants = [v + a for v in variants for a in alternatives][:64]
            else:
                inner_variants = texts(inner, constants)
                variants = [v + a for v in variants for a in inner_variants][:64]
            i = end + 1
            continue
        member = i > 0 and tokens[i - 1].text in (".", "->")
        if (t.kind == "ident" and t.text in TEXT_FUNCTIONS and not member and i + 1 < len(tokens)
                and tokens[i + 1].text == "("):
            returned = returned_texts(t.text, constants)
            variants = [v + r for v in variants for r in returned][:64]
            i = matching(tokens, i + 1) + 1
            continue
        if t.kind == "string":
            piece = [t.value]
        elif t.kind == "ident" and t.text in constants and not member:
            piece = [constants[t.text]]
        elif t.text == "." and tokens[i + 1:i + 4] and [x.text for x in tokens[i + 1:i + 4]] == ["c_str", "(", ")"]:
            i += 4  # a string's characters are its text
            continue
        elif t.text in ("+", ",", "::", "std", "string", "string_view", ")"):
            piece = []
        else:
            piece = [HOLE]
        variants = [v + piece for v in variants]
        i += 1
    return variants


RESOLVING = set()


def returned_texts(name, constants):
    """The texts a call of a function that returns text can give: what its
    return statements give, a buffer filled with snprintf standing for the
    format. A function of which some return gives no known text at all (a
    name it looks up, say) stands for a part that varies, as any call does."""
    if name in RESOLVING:
        return [[HOLE]]
    RESOLVING.add(name)
    try:
        variants = []
        for f in TEXT_FUNCTIONS[name]:
            filled = {}
            for call, args in sink_calls(f.body, {"snprintf": 0}):
                if len(args) >= 3 and len(args[0]) == 1:
                    filled[args[0][0].text] = [with_string_arguments(v, args[3:], constants)
                                               for v in texts(args[2], constants)]
            for k, t in enumerate(f.body):
                if t.text != "return":
                    continue
                end = k + 1
                while end < len(f.body) and f.body[end].text != ";":
                    end += 1
                expression = f.body[k + 1:end]
                if len(expression) == 1 and expression[0].text in filled:
                    variants += filled[expression[0].text]
                else:
                    variants += texts(expression, constants)
        if not variants or any(all(p is HOLE for p in v) for v in variants):
            return [[HOLE]]
        return variants[:64]
    finally:
        RESOLVING.discard(name)


def lines_of(parts):
    """A message split at its line breaks: one message per line."""
    lines, current = [], []
    for part in parts:
        if part is HOLE:
            current.append(part)
            continue
        pieces = part.split("\n")
        current.append(pieces[0])
        for piece in pieces[1:]:
            lines.append(current)
            current = [piece]
    lines.append(current)
    return lines


def message_pattern(parts):
    """A regular expression for one message, or None if it says too little."""
    text = []
    for part in parts:
        if part is HOLE:
            chunks = [HOLE]
        else:
            chunks, at = [], 0
            for conversion in PRINTF.finditer(part):
                chunks.append(part[at:conversion.start()])
                chunks.append("%" if conversion.group(0) == "%%" else HOLE)
                at = conversion.end()
            chunks.append(part[at:])
        for chunk in chunks:
            if chunk is HOLE:
                if not text or text[-1] is not HOLE:
                    text.append(HOLE)
            elif chunk:
                if text and text[-1] is not HOLE:
                    text[-1] = re.sub(r"\s+", " ", text[-1] + chunk)
                else:
                    text.append(re.sub(r"\s+", " ", chunk))
    while text and (text[0] is HOLE or text[0].strip() == ""):
        text.pop(0)
    while text and (text[-1] is HOLE or text[-1].strip() == ""):
        text.pop()
    if text:
        if text[0] is not HOLE:
            text[0] = text[0].lstrip()
        if text[-1] is not HOLE:
            text[-1] = text[-1].rstrip()
    literal = "".join(p for p in text if p is not HOLE)
    if sum(c.isalpha() for c in literal) < MIN_LETTERS:
        return None
    regex = "".join(".+?" if p is HOLE else re.escape(p) for p in text)
    shown = "".join("…" if p is HOLE else p for p in text)
    return re.compile(regex), shown


def messages_under(root):
    """(pattern, shown, file:line) for every message in the code under root."""
    files = sorted(p for p in Path(root).rglob("*") if p.suffix in (".cpp", ".h", ".hpp", ".cc"))
    parsed = {p: tokenize(p.read_text(encoding="utf-8")) for p in files}
    constants = {}
    for tokens in parsed.values():
        constants.update(string_constants(tokens))
    functions = [f for p, tokens in parsed.items() for f in functions_of(tokens, p)]
    TEXT_FUNCTIONS.clear()
    for f in functions:
        if f.returns_text:
            TEXT_FUNCTIONS.setdefault(f.name, []).append(f)

    # sink name -> position of its message argument
    sinks = {name: 0 for name in BASE_SINKS}
    for f in functions:
        params = f.text_params()
        if params and STDERR_TOKENS & {t.text for t in f.body}:
            sinks.setdefault(f.name, params[0][0])
    changed = True
    while changed:
        changed = False
        for f in functions:
            if f.name in sinks:
                continue
            for position, param in f.text_params():
                for call, args in sink_calls(f.body, sinks):
                    whole = (call.text in BASE_SINKS and len(args) == 2 and len(args[0]) == 1
                             and args[0][0].value == "%s" and len(args[1]) == 1)
                    if args and args[0] and args[whole][0].text == param:
                        sinks[f.name] = position
                        changed = True
                        break
                if f.name in sinks:
                    break

    found = []

    def add(variants, where, via):
        for parts in variants:
            for line in lines_of(parts):
                pattern = message_pattern(line)
                if pattern is not None:
                    found.append((*pattern, where, via))

    for path, tokens in parsed.items():
        for call, args in sink_calls(tokens, sinks):
            position = sinks[call.text]
            if position >= len(args):
                continue
            variants = texts(args[position], constants)
            if call.text in BASE_SINKS:
                variants = [with_string_arguments(v, args[position + 1:], constants) for v in variants]
            add(variants, f"{path}:{call.line}", call.text)
        for via, line, variants in direct_writes(tokens, constants):
            add(variants, f"{path}:{line}", via)
    return found, sinks


def is_standard_error(argument):
    return [t.text for t in argument if t.text not in ("std", "::")] in (["stderr"], ["STDERR_FILENO"], ["2"])


def direct_writes(tokens, constants):
    """(call, line, messages) of the texts written to standard error with the
    C library or a stream: fprintf, fputs, dprintf, write, perror, std::cerr."""
    writes = []
    for i, t in enumerate(tokens[:-1]):
        if t.kind != "ident":
            continue
        if t.text == "cerr" and tokens[i + 1].text == "<<":
            end = i + 1
            while end < len(tokens) and tokens[end].text != ";":
                end += 1
            parts = []
            for operand in split_top(tokens[i + 2:end], "<<"):
                if [x.text for x in operand if x.text not in ("std", "::")] in (["endl"], ["flush"]):
                    continue
                variants = texts(operand, constants)
                parts += variants[0] if len(variants) == 1 else [HOLE]
            writes.append(("std::cerr", t.line, [parts]))
            continue
        if tokens[i + 1].text != "(" or (i > 0 and tokens[i - 1].kind == "ident"):
            continue
        args = split_top(tokens[i + 2:matching(tokens, i + 1)], ",")
        if t.text in ("fprintf", "dprintf") and len(args) >= 2 and is_standard_error(args[0]):
            variants = [with_string_arguments(v, args[2:], constants) for v in texts(args[1], constants)]
        elif t.text == "fputs" and len(args) == 2 and is_standard_error(args[1]):
            variants = texts(args[0], constants)
        elif t.text == "write" and len(args) == 3 and is_standard_error(args[0]):
            variants = texts(args[1], constants)
        elif t.text == "perror" and len(args) == 1:
            variants = [v + [": ", HOLE] for v in texts(args[0], constants)]
        else:
            continue
        writes.append((t.text, t.line, variants))
    return writes


def with_string_arguments(parts, arguments, constants):
    """A printf format with each %s whose argument is a known text replaced
    by that text, as printf prints it."""
    if len(parts) != 1 or parts[0] is HOLE:
        return parts
    text, at, index = [], 0, 0
    for conversion in PRINTF.finditer(parts[0]):
        text.append(parts[0][at:conversion.end()])
        at = conversion.end()
        if conversion.group(0) == "%%":
            continue
        if conversion.group(0) == "%s" and index < len(arguments):
            variants = texts(arguments[index], constants)
            if len(variants) == 1 and len(variants[0]) == 1 and variants[0][0] is not HOLE:
                text[-1] = text[-1][:-2] + variants[0][0].replace("%", "%%")
        index += 1
    text.append(parts[0][at:])
    return ["".join(text)]


def sink_calls(tokens, sinks):
    """(name token, argument token lists) of every call to a sink."""
    calls = []
    for i, t in enumerate(tokens[:-1]):
        if t.kind == "ident" and t.text in sinks and tokens[i + 1].text == "(":
            if i > 0 and tokens[i - 1].kind == "ident" and tokens[i - 1].text not in ("return",):
                continue  # a declaration or definition, not a call
            end = matching(tokens, i + 1)
            calls.append((t, split_top(tokens[i + 2:end], ",")))
    return calls


ROFF_ESCAPES = [(r"\\f(?:\[[^\]]*\]|\(..|.)", ""), (r"\\\(aq", "'"), (r"\\\((?:lq|rq|dq)", '"'),
                (r"\\-", "-"), (r"\\e", "\\\\"), (r"\\&", ""), (r"\\ ", " "), (r"\\\(em", "—")]


def unroff(line):
    for pattern, replacement in ROFF_ESCAPES:
        line = re.sub(pattern, replacement, line)
    return " ".join(line.split())


def diagnostics_entries(page):
    """The tags of the DIAGNOSTICS section's .TP and .TQ entries, as shown."""
    lines = Path(page).read_text(encoding="utf-8").replace("\\\n", "").split("\n")
    entries, inside = [], False
    for k, line in enumerate(lines):
        if line.startswith(".SH"):
            inside = line.split(None, 1)[1:] == ["DIAGNOSTICS"]
        elif inside and line.strip() in (".TP", ".TQ") and k + 1 < len(lines):
            entries.append(unroff(lines[k + 1]))
    return entries


def main(pairs):
    failures = []
    for pair in pairs:
        root, page = pair.split("=", 1)
        messages, sinks = messages_under(root)
        entries = diagnostics_entries(page)
        if not messages:
            failures.append(f"{root}: no messages found (message functions: {sorted(sinks)})")
        if not entries:
            failures.append(f"{page}: no DIAGNOSTICS entries")
        for pattern, shown, where, via in messages:
            if not any(pattern.search(entry) for entry in entries):
                failures.append(f"{where}: {via}(\"{shown}\") has no entry in {page}'s DIAGNOSTICS")
        for entry in entries:
            if not any(pattern.search(entry) for pattern, *_ in messages):
                failures.append(f"{page}: DIAGNOSTICS entry \"{entry}\" is no message of {root}")
        print(f"{root}: {len(messages)} messages through {', '.join(sorted(sinks))}; "
              f"{page}: {len(entries)} entries")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
