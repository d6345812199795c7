"""Utilities of the korvex core package."""
