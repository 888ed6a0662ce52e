#!/usr/bin/env python3
"""Checks after a build that the IKE engine (daemon/ike) and the IKEv2 layer (daemon/ikev2) keep no mutable global
but the listed ones.

Every writable data symbol (.data, .bss and their thread-local forms, not .data.rel.ro; the same filter as the
packet driver's check) of the objects built from daemon/ike/src and daemon/ikev2/src must be on ALLOWED
(process-wide or immutable, each with its reason) or on PENDING (engine state still to move into IkeEngine; the
list only shrinks). A new one fails the check, and so does a listed one that is gone (take it off the list).

Usage: check-ike-globals.py [BUILD_DIR]   (default: $VT_TEST_BUILD_DIR or build/test, as test.sh builds)
"""

import glob
import importlib.util
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDERS = ("daemon/ike", "daemon/ikev2")


def driver_check():
    """The packet driver's check, for its reading of an object's mutable globals and its list comparison."""
    path = os.path.join(ROOT, "scripts", "check-engine-globals.py")
    spec = importlib.util.spec_from_file_location("check_engine_globals", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# Process-wide by nature or immutable: allowed outside the engine. "folder/src/file: symbol" as nm -C names it.
ALLOWED = {
    # Installed once by the protocol layer's start for every engine of the process: codec, printers, makers, hooks.
    "ike/src/in_message.cpp: (anonymous namespace)::g_codec": "the installed IKEv2 message codec",
    "ike/src/in_message.cpp: (anonymous namespace)::g_hooks": "the installed receive hooks of the protocol layer",
    "ike/src/msg_send.cpp: (anonymous namespace)::g_hooks": "the installed send hooks toward the transport",
    "ike/src/payload_print.cpp: (anonymous namespace)::g_vid_printer": "the installed vendor ID printer",
    "ike/src/payload_print.cpp: (anonymous namespace)::g_version_printers": "the installed payload printers",
    "ike/src/log_text.cpp: (anonymous namespace)::g_dn_printer": "the installed distinguished name printer",
    "ike/src/ike_request_service.cpp: (anonymous namespace)::g_maker_lock": "guards the installed makers",
    "ike/src/ike_request_service.cpp: (anonymous namespace)::g_maker": "the installed attempt maker",
    "ike/src/ike_request_service.cpp: (anonymous namespace)::g_fallback": "the installed fallback attempt maker",
    "ike/src/ike_request_service.cpp: (anonymous namespace)::g_redirects": "the installed redirect hooks maker",
    "ike/src/ike_sa_requests.cpp: (anonymous namespace)::g_rekey_follow_up": "the installed rekey follow-up",
    "ikev2/src/ike2_sa.cpp: (anonymous namespace)::g_makers": "the installed exchange makers by class",
    "ikev2/src/ike2_sa.cpp: (anonymous namespace)::g_hooks": "the installed IKEv2 SA hooks",
    "ikev2/src/ike2_sa.cpp: (anonymous namespace)::g_hooks_lock": "guards the installed IKEv2 SA hooks",
    "ikev2/src/ike2_enable.cpp: ike2_enable(IkeEngine&, Ike2Services const&)::once": "the hooks are installed once a process",
    "ikev2/src/ike2_dispatch.cpp: (anonymous namespace)::g_notifier": "the INFORMATIONAL exchange's installed notifier",
    # The process's IKE sockets: their own component with its own start, shared by whatever engine runs.
    "ike/src/transport.cpp: (anonymous namespace)::g": "the process's IKE sockets",
    "ikev2/src/ike2_redirect.cpp: (anonymous namespace)::g_lookups":
    "the process's gateway name look-ups still running past their limit",
    "ike/src/transport.cpp: ike_transport_ops()::instance": "the process's IKE sockets' operations",
    "ike/src/ike_receive.cpp: (anonymous namespace)::g_natt_reader": "the transport's NAT-T port",
    # The certificate manager's preshared keys: a service of the process, not of an engine.
    "ike/src/cm_services_psk.cpp: (anonymous namespace)::table()::keys": "the certificate manager's keys",
    "ike/src/cm_services_psk.cpp: (anonymous namespace)::table_lock()::lock": "guards the certificate manager's keys",
    # Key names handed out as pointers stay valid for the process, whatever the policy or engine.
    "ikev2/src/ike2_auth_policy_queries.cpp: (anonymous namespace)::interned_name(std::__cxx11::basic_string<char, "
    "std::char_traits<char>, std::allocator<char> > const&)::lock": "guards the interned key names",
    "ikev2/src/ike2_auth_policy_queries.cpp: (anonymous namespace)::interned_name(std::__cxx11::basic_string<char, "
    "std::char_traits<char>, std::allocator<char> > const&)::names": "the interned key names",
    # Immutable shared requests (no state of their own): posting one only names the work.
    "ike/src/ike_sa_requests.cpp: IkeRequestUpdateSaAddresses::instance(unsigned long)::instances":
        "constant address update requests",
    "ike/src/ike_event.cpp: IkeBitRequest::forBit(unsigned int)::cont": "constant wake-up request",
    "ike/src/ike_event.cpp: IkeBitRequest::forBit(unsigned int)::created": "constant wake-up request",
    "ike/src/ike_event.cpp: IkeBitRequest::forBit(unsigned int)::delay": "constant wake-up request",
    "ike/src/ike_event.cpp: IkeBitRequest::forBit(unsigned int)::info": "constant wake-up request",
    "ike/src/ike_event.cpp: IkeBitRequest::forBit(unsigned int)::next": "constant wake-up request",
    "ike/src/ike_event.cpp: IkeBitRequest::forBit(unsigned int)::no_tcp": "constant wake-up request",
    "ike/src/ike_event.cpp: IkeBitRequest::forBit(unsigned int)::shorten": "constant wake-up request",
    "ike/src/ike_event.cpp: IkeEventDummy::instance()::dummy": "the constant stand-in handler",
    "ikev2/src/ike2_exchange_child.cpp: ike2_child_sadb_of_neighbours()::tables": "stateless tables over the neighbours",
    "ike/src/ike_event.cpp: IkeRequestCheckLiveness::instance()::request": "constant liveness request",
    "ikev2/src/ike2_mid_sync_sa.cpp: Ike2RequestMidSync::instance()::request": "constant message ID sync request",
    "ikev2/src/ike2_work.cpp: ike2_request_additional_addresses()::request": "constant additional addresses request",
    "ikev2/src/ike2_work.cpp: ike2_request_check_nat()::request": "constant NAT check request",
    "ikev2/src/ike2_work.cpp: ike2_request_request_ticket()::request": "constant ticket request",
    "ikev2/src/ike2_work.cpp: ike2_request_send_qcd_token()::request": "constant QCD token request",
    "ikev2/src/ike2_work.cpp: ike2_request_set_window_size()::request": "constant window size request",
    # Constants built at their first use or at load time (writable only for their initialisation).
    "ike/src/ike_query_impl.cpp: (anonymous namespace)::empty_identity()::none": "constant empty identity",
    "ike/src/ike_sa_report.cpp: IkeSa::ppkId() const::empty": "constant empty identity",
    "ike/src/vendor_ids.cpp: (anonymous namespace)::table()::sorted": "constant sorted vendor ID table",
    "ikev2/src/ike2_exchange_auth_cert.cpp: (anonymous namespace)::kDefaultDigests": "constant digest list",
    "ikev2/src/ike2_exchange_info.cpp: IKE2_INFO_FINAL_SECTION": "constant table position",
    "ikev2/src/ike2_exchange_info.cpp: IKE2_INFO_RESPONSE_SECTION": "constant table position",
}

# Engine state still kept in globals, to move into IkeEngine. Only ever remove entries.
PENDING = """
ike/src/engine_requests.cpp: (anonymous namespace)::g_engine
ike/src/neighbours.cpp: (anonymous namespace)::g_current
ike/src/neighbours.cpp: (anonymous namespace)::g_lock
ike/src/neighbours.cpp: (anonymous namespace)::given()::bundles
"""


def objects(build):
    """The objects built from the sources of FOLDERS, by "folder/src/file" (one source may be built twice)."""
    found = {}
    for folder in FOLDERS:
        base = os.path.join(build, folder, "CMakeFiles")
        for obj in glob.glob(os.path.join(base, "*_objects.dir", "src", "**", "*.o"), recursive=True):
            rel = os.path.relpath(obj, base).split(os.sep, 1)[1][:-2]
            found.setdefault(f"{os.path.basename(folder)}/{rel}", []).append(obj)
    return found


def writable_symbols(build, check):
    found = {}
    for source, objs in objects(build).items():
        for obj in objs:
            for name, section in check.object_globals(obj):
                found[f"{source}: {name}"] = section
    return found


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("VT_TEST_BUILD_DIR", "build/test")
    if not os.path.isabs(build):
        build = os.path.join(ROOT, build)
    check = driver_check()
    if not objects(build):
        print("check-ike-globals: no IKE objects built; build first (cmake --build BUILD_DIR)", file=sys.stderr)
        sys.exit(1)
    pending = {line.strip() for line in PENDING.splitlines() if line.strip()}
    found = writable_symbols(build, check)
    errors = check.list_errors(found, ALLOWED, pending, "mutable global outside the engine")
    if errors:
        for line in errors:
            print(f"check-ike-globals: {line}", file=sys.stderr)
        sys.exit(1)
    print(f"check-ike-globals: {len(found)} writable globals, {len(pending)} still to move into the engine.")


if __name__ == "__main__":
    main()
