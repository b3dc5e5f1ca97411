"""Small parsing helpers shared by the daemon."""

import re

# One item of the kernel's list format: "N" or "N-M" (decimal, ascending).
_ITEM = re.compile(r"(\d+)(?:-(\d+))?", re.ASCII)


def parse_range_list(text):
    """Turn a kernel list such as "0-3,8-11\\n" into [0, 1, 2, 3, 8, 9, 10, 11].

    The numbers come out in the order the text gives them. An empty text
    (or one of only whitespace, as sysfs gives for a node without CPUs)
    yields an empty list; anything unreadable raises ValueError.
    """
    body = text.strip()
    if not body:
        return []
    result = []
    for item in body.split(","):
        match = _ITEM.fullmatch(item)
        if match is None:
            raise ValueError("cannot read CPU range {!r} in {!r}".format(item, text))
        first = int(match.group(1))
        last = first if match.group(2) is None else int(match.group(2))
        if last < first:
            raise ValueError("cannot read CPU range {!r} in {!r}".format(item, text))
        result.extend(range(first, last + 1))
    return result
