"""Base of the Qor policies; here it only passes everything on."""

from orvine.ldmgr.policies.NoOpPolicy import NoOpPolicy


class QorKSMAdvisorPolicy(NoOpPolicy):
    """Would advise the kernel's same-page merging; the stand-in just chains.

    Deriving from NoOpPolicy keeps `class X(QorKSMAdvisorPolicy, NoOpPolicy)`
    a valid hierarchy, with this class first in the resolution order.
    """

    def __init__(self):
        super().__init__()

    def ve_activated(self, ve):
        super().ve_activated(ve)

    def ve_deactivated(self, ve):
        super().ve_deactivated(ve)

    def ve_config_updated(self, ve):
        super().ve_config_updated(ve)
