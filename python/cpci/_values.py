"""Values as the agent can read them: the framework's rule for every text it sends.

The library writes a value as it is given, escaping only the XML specials, the tab, the line
feed and the carriage return. A NUL ends a C string, so it would cut the value there; any other
control character, a byte that is not UTF-8 and the two non-characters U+FFFE and U+FFFF make
the message something no XML reader accepts. So each of them becomes U+FFFD, the replacement
character, as cpci-exec does with what its commands print: a NUL, every control character
(U+0000 to U+001F and U+007F) other than the tab, the line feed and the carriage return, each
undecodable byte (which a str holds as a lone surrogate after decoding with surrogateescape),
every other lone surrogate, U+FFFE and U+FFFF.
"""

from __future__ import annotations

import re
from typing import List

REPLACEMENT = "\ufffd"

_UNSAFE = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f\ud800-\udfff\ufffe\uffff]")
# The unsafe characters below U+0080, as bytes: their UTF-8 encoding is the byte itself.
_UNSAFE_BYTES = bytes([c for c in range(0x20) if c not in (0x09, 0x0A, 0x0D)] + [0x7F])


def safe_text(text: str) -> str:
    """`text` with every unsafe character (see the module's text) replaced by U+FFFD."""
    return _UNSAFE.sub(REPLACEMENT, text)


def _all_safe(texts: List[str]) -> bool:
    # One join and one pass of bytes.translate over the whole answer cost a fraction of a
    # regular expression's scan: about 70 us for 12,000 short values against 350.
    joined = "".join(texts)
    try:
        encoded = joined.encode("utf-8")  # strict: any surrogate fails here
    except UnicodeEncodeError:
        return False
    if len(encoded.translate(None, _UNSAFE_BYTES)) != len(encoded):
        return False
    return joined.isascii() or ("\ufffe" not in joined and "\uffff" not in joined)


def safe_texts(texts: List[str]) -> List[str]:
    """The values of a whole answer made safe: `texts` itself when none needs a change (the
    usual case, checked at once for all of them), else a new list."""
    if _all_safe(texts):
        return texts
    return [safe_text(text) for text in texts]
