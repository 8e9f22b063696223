"""Stand-in for the host application's Live_Graph module (filled in by live play)."""
