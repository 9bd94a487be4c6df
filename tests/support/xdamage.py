"""What a program draws on one of its X windows, as the X server sees it
(DAMAGE), watched from another client on the display. Python tests import it.
"""
import time

try:
    from Xlib import display as xdisplay
    from Xlib.ext import damage
except ImportError:
    raise ImportError("xdamage.py needs python3-xlib (tools/install-deps.sh installs it)")


class Drawn:
    """The pixels drawn on a window, each drawing counted whole (a part drawn
    twice counts twice)."""

    def __init__(self, display_name, window_id):
        self.display = xdisplay.Display(display_name)
        if not self.display.has_extension("DAMAGE"):
            self.display.close()
            raise RuntimeError("the X server has no DAMAGE extension")
        self.display.damage_query_version()
        # The library makes a class of its own for the extension's events.
        self.notify = self.display.query_extension("DAMAGE").first_event + damage.DamageNotifyCode
        window = self.display.create_resource_object("window", window_id)
        window.damage_create(damage.DamageReportRawRectangles)
        self.display.sync()
        self.since = 0  # pixels drawn since the last take()
        self.last = time.monotonic()  # when the last drawing was seen

    def read(self):
        """Counts what the server has reported so far."""
        self.display.sync()
        while self.display.pending_events():
            event = self.display.next_event()
            if event.type & 0x7F == self.notify:
                self.since += event.area.width * event.area.height
                self.last = time.monotonic()

    def take(self):
        """The pixels drawn since the last call."""
        self.read()
        drawn, self.since = self.since, 0
        return drawn

    def quiet_for(self, seconds):
        """True once nothing was drawn for `seconds`."""
        self.read()
        return time.monotonic() - self.last >= seconds

    def close(self):
        self.display.close()
