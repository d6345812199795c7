"""The remote-agent client and isolation server's shared pieces."""
