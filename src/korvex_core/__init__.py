"""Core package of the korvex agent-training SDK."""
