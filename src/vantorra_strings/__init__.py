"""Command-line tools of the vantorra-utils-strings distribution.

The extension module itself is ``vantorra.utils.strings``; this package holds
only what the distribution adds on its own: the demonstration launcher
(``python -m vantorra_strings``).
"""
