"""The load manager's policy base: the controller marker."""

import functools


class Policy:
    """Root of the load manager's policies."""

    @staticmethod
    def controller(func):
        """Mark func as a controller: the load manager calls it periodically.

        The wrapper is a plain function so that, read through a policy
        instance, it binds like any method.
        """
        @functools.wraps(func)
        def wrapper(self, *args, **kwargs):
            return func(self, *args, **kwargs)

        wrapper.is_controller = True
        return wrapper
