"""VE types as the daemon reports them in a VE's VE_TYPE."""

VE_TYPE_CT = "ct"
VE_TYPE_VM = "vm"
# Service VEs run the host's own infrastructure; placement policies skip them.
VE_TYPE_SERVICE = "service"
