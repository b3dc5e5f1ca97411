"""Stand-in of the qorpolicies package: the base policy QorDensity derives from."""
