"""Command-line tools of the vantorra-utils-strings distribution.

The extension module itself is ``vantorra.utils.strings``; this package holds
what the distribution adds on its own:

- the demonstration launcher (``python -m vantorra_strings``, or the
  ``vantorra-strings-demo`` command), in ``__main__``;
- the ``vantorra-codes`` command, which issues batches of short codes in the
  module's shape, reports the odds of a repeat and checks codes back; its
  entry point is ``codes.main``, and ``codes``' docstring maps its modules.
"""
