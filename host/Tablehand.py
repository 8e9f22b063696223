"""Stand-in for the host application's Tablehand module (filled in by live play)."""
