"""The vantorra package (stand-in): its utils.strings extension module and the
security helpers that module imports."""
