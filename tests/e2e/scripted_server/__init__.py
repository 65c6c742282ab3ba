"""The parts of the scripted test server; testserver.py puts them together."""
