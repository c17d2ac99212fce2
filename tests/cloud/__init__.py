"""Local stand-in for the device cloud: each service is one module, started on loopback by a test."""
