"""Stand-in of the orvine daemon: the few modules the QorDensity policy imports.

Only what the policy touches is here; everything reads this host for real,
except orvine.simulated, which pretends to be a larger NUMA machine.
"""
