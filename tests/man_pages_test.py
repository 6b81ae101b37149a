#!/usr/bin/python3
"""The manual pages against the programs: each page formats without a warning from man and gives whatis a
name line (lexgrog), and the options in its OPTIONS section are exactly those of the program's own usage
text, so that an option added to a program without its page, or left on a page after it went, fails here.

Usage: man_pages_test.py BUILD_DIR PAGES_DIR  (BUILD_DIR holds the programs, PAGES_DIR their NAME.1 pages)
"""
import os
import re
import subprocess
import sys

# Each program with the arguments that make it print its usage text, and the stream it prints it on.
PROGRAMS = [
    ("velto-agent", ["-h"], "stderr"),
    ("velto-backend", ["--help"], "stdout"),
    ("velto-run-keeper", [], "stderr"),  # it shows its usage when started without the agent's arguments
]
# Options that every program takes besides those its usage text lists.
HELP = {"-h", "--help"}


def usage_options(text):
    """The options that a usage text lists: each line that begins, after its indent, with a dash."""
    return {match.group(1) for match in re.finditer(r"^\s+(--?[a-z][a-z0-9-]*)", text, re.MULTILINE)}


def page_options(page):
    """The options that the OPTIONS section names in its tagged paragraphs (.TP, then .B or .BI or .BR)."""
    section = re.search(r"^\.SH OPTIONS\n(.*?)^\.SH ", page, re.MULTILINE | re.DOTALL)
    if section is None:
        return None
    options = set()
    for tag in re.findall(r"^\.TP\n\.B[IR]? (.*)$", section.group(1), re.MULTILINE):
        for word in re.findall(r"\\-(?:\\-)?[a-z][a-z0-9\\-]*", tag):
            options.add(word.replace("\\-", "-"))
    return options


def check(tree, pages, program, arguments, stream):
    failures = []
    path = os.path.join(pages, program + ".1")
    with open(path, encoding="utf-8") as file:
        page = file.read()
    formatted = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", path], capture_output=True, text=True,
                               env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
    if formatted.returncode != 0 or formatted.stderr:
        failures.append(f"man --warnings: status {formatted.returncode}\n{formatted.stderr}")
    named = subprocess.run(["lexgrog", path], capture_output=True, text=True)
    if named.returncode != 0 or f'"{program} - ' not in named.stdout:
        failures.append(f"lexgrog finds no name line: {named.stdout}{named.stderr}")
    ran = subprocess.run([os.path.join(tree, program)] + arguments, capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, timeout=30)
    usage = getattr(ran, stream)
    if not usage:
        failures.append(f"no usage text on {stream}")
    documented = page_options(page)
    if documented is None:
        failures.append("no OPTIONS section")
    else:
        listed = usage_options(usage)
        for option in sorted(listed - documented):
            failures.append(f"{option} is in the usage text but not on the page")
        for option in sorted(documented - listed - HELP):
            failures.append(f"{option} is on the page but not in the usage text")
    for failure in failures:
        print(f"FAILED: {program}: {failure}")
    if not failures:
        print(f"ok: {program}")
    return not failures


def main():
    tree, pages = sys.argv[1:3]
    results = [check(tree, pages, *program) for program in PROGRAMS]
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()
