"""The `quadshift` command: exact odds, sweeps and a demo session for players."""
