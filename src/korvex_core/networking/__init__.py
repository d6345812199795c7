"""Networking of the korvex core package."""
