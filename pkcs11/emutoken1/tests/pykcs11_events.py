"""Slot events of emutoken1 seen by python3-pykcs11: C_WaitForSlotEvent returns the slot of a container that was
added and of the card whose folder went; tokens present at the start raise none; a reload request returns after a
pass. Arguments: the module path, the REGISTRY folder, the card folder. Prints PASS at the end."""
import ctypes
import os
import shutil
import sys

import PyKCS11

module, registry, card = sys.argv[1:4]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
# The same loaded library: its vendor extension speeds the slot thread up.
reload_slots = ctypes.CDLL(module).C_ReloadSlotsRequest
reload_slots.argtypes = [ctypes.c_ulong]


def label(slot):
    return lib.getTokenInfo(slot).label.strip()


def labels():
    return {label(s): s for s in lib.getSlotList(tokenPresent=True)}


def check(condition, what):
    if not condition:
        print("FAIL: " + what)
        sys.exit(1)


present = labels()
check("REGISTRY keygen" in present and "REGISTRY\\alpha" in present, "slots at start: %r" % sorted(present))
try:
    lib.waitForSlotEvent(PyKCS11.CKF_DONT_BLOCK)
    check(False, "an event for tokens present at the start")
except PyKCS11.PyKCS11Error as e:
    check(e.value == PyKCS11.CKR_NO_EVENT, "no event answers CKR_NO_EVENT, not %r" % e)


# PyKCS11 keeps the interpreter lock while it waits, so the change comes first and the wait follows the request
# for a pass at once; the wait blocks until that pass reports.
shutil.copyfile(os.path.join(registry, "alpha"), os.path.join(registry, "arrived-by-copy"))
check(reload_slots(1) == 0, "reload request")
slot = lib.waitForSlotEvent()
check(label(slot) == "REGISTRY\\arrived-by-copy", "event slot %r" % slot)

card_slot = labels().get("card_0042_serial1")
check(card_slot is not None, "card slot")
os.rename(card, card + ".gone")
check(reload_slots(1) == 0, "reload request")
slot = lib.waitForSlotEvent()
os.rename(card + ".gone", card)
check(slot == card_slot, "event on the card slot: %r" % slot)
check(card_slot not in lib.getSlotList(tokenPresent=True), "the card token is gone")
# A request without bit 0 returns after a pass: the card is back by then.
check(reload_slots(0) == 0, "reload request")
check("card_0042_serial1" in labels(), "the card is back after the pass")
os.remove(os.path.join(registry, "arrived-by-copy"))
print("PASS")
