"""vantorra.security (stand-in): digest and Base64 helpers."""
