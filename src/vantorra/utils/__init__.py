"""vantorra.utils: text utilities; ``strings`` is a compiled extension module."""
