"""The policy that does nothing: the base every load-manager policy builds on."""

import logging

from orvine.ldmgr.policy import Policy


class NoOpPolicy(Policy):
    """Gives a policy its logger and its controllers; ignores every VE event."""

    def __init__(self):
        super().__init__()
        self.logger = logging.getLogger("orvine.ldmgr")
        # The load manager calls every callable in here periodically.
        self.controllers = set()

    def ve_activated(self, ve):
        self.logger.debug("NoOpPolicy: %r activated", ve.name)

    def ve_deactivated(self, ve):
        self.logger.debug("NoOpPolicy: %r deactivated", ve.name)

    def ve_config_updated(self, ve):
        self.logger.debug("NoOpPolicy: %r configuration updated", ve.name)
