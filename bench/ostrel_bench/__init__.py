"""bench/run as modules: see bench/README.md for the flow between them."""
