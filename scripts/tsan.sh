#!/usr/bin/env bash
# Builds the test programs whose threads share tables, locks and handles with ThreadSanitizer and runs their
# concurrency tests: a data race or lock-order inversion fails the run. Called by ./test.sh; VT_TSAN_BUILD_DIR moves
# the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VT_TSAN_BUILD_DIR:-build/tsan}
# program, folder its tests run in, gtest filter, and optionally the depth (VT_TEST_DEPTH) of its runs
tests=(
  "notifyhub_tests app/notifyhub/tests *"
  "ike_sa_tests daemon/ike/tests CryptoAdapter.ThreadsOnSeparateHandles"
  "lp_cfg_installed_tests daemon/lp_cfg/tests LpcfgInstalled.ReadersDuringInstallations:LpcfgInstalled.WaitingWriterGoesBeforeNewReaders"
  "lp_cfg_pmp_tests daemon/lp_cfg/tests PmpRules.ReadersSeeNoPairOrAWholeOne"
  "sadb_tests daemon/sadb/tests SadbTables.SpisAreUniqueAcrossThreads"
  "sadb_events_tests daemon/sadb/tests SadbEvents.Concurrent*"
  "lp_cfg_ikecfg_tests daemon/lp_cfg/tests IkeCfg.Concurrent*"
  "tokenhub_tests pkcs11/tokenhub/tests TokenhubStress.*:SessionPoolTest.*:ManagerTest.ConcurrentLoginsStayConsistent:ManagerTest.PinRequests"
  "tunneld_login_throttle_tests daemon/tunneld/tests LoginThrottle.*"
  "tunneld_unit_tests daemon/tunneld/tests *"
  # PIN requests through the bridge to front ends run by client processes (root: the clients run as other users).
  "tunneld_pin_tests daemon/tunneld/tests *"
  "policy_tests daemon/policy/tests *"
  "policy_ike_tests daemon/policy/tests IkePolicyConcurrency.*"
  "policy_loaders_tests daemon/policy/tests *"
  "emutoken2_tests pkcs11/emutoken2/tests Emutoken2KeyTest.SignersSurviveLoginAndSessionChurn"
  "sievedrv_channel_tests kmods/sievedrv_mod/tests Channel.*"
  "sievedrv_filter_tests kmods/sievedrv_mod/tests Filters.ChainEntriesAreReadSafelyWhileAHalfIsReleased"
  "sievedrv_sa_expiry_tests kmods/sievedrv_mod/tests SaExpiry.PeerMovesWhileWorkersMatchTheSelectors:SaExpiry.ConcurrentHardLimitKillAndDrop"
  "sievedrv_reasm_tests kmods/sievedrv_mod/tests Reasm.Concurrent*:Reasm.ExpiredDatagramsAreFreedOnAWorker:RwLock.*"
  "sievedrv_disp_tests kmods/sievedrv_mod/tests DispWorkers.*:DispPeerMoves.*:Disp.WorkersSharingANonConcurrentSaAllGetThrough"
  "sievedrv_pcap_tests kmods/sievedrv_mod/tests PacketWorkers.*:SaWorkQueue.*"
  # The netfilter port's readers, workers and per-queue senders (root: a network namespace of the test's own).
  "sievedrv_nfq_netns_tests kmods/sievedrv_mod/tests NfqNetns.AFloodPassesWhole:NfqNetns.EspForThisHostComesFromTheRingAndReachesTheStackInOrder:NfqNetns.AnIdlePortSleepsAndStopsAtOnce:Port/NfqOrder.*"
  "sievedrv_fwproc_tests kmods/sievedrv_mod/tests TcpTrack.EightThreadsShareOneRecord"
  "sievedrv_fwnat_tests kmods/sievedrv_mod/tests NaptTables.EightThreadsAllocateAndRelease"
  "kernel_tests platform/kernel/tests ControlDevice.*"
  "kcrypt_mod_white_tests kmods/kcrypt_mod/tests KcryptWhite.MulticoreWorkersOnTheirOwnSlots"
  "policy_proposals_tests daemon/policy/tests LspNames.ReadersDuringInstallations"
  "sadb_listen_tests daemon/sadb/tests FiltListenersTest.Concurrent*"
  "ike_msg_send_tests daemon/ikev2/tests PayloadTableTest.QueryCompletionRacesTheTimeOut:PayloadTableTest.AsynchronousQueryResumesAtItsEntry"
  "ike_tests daemon/ike/tests IkeEngineTest.WalkByAddressWhileAnSaOfItMoves:IkeCreationRedirectTest.GatewayCheckWhileTheOtherAttemptMoves"
  "ike_sa_tests daemon/ike/tests IkeSaTest.ConcurrentPostingNeverOverlapsHandlersOfOneSa:IkeSaTest.InformationReadOnIdleAndBusySa:IkeKeepAliveTest.BindingWhileRecordsExpire:IkeClearTest.PauseWaitsForNegotiatingSasAndResumeWakesAll"
  "ike_engine_service_tests daemon/ikev2/tests EngineServiceTest.ConcurrentCallsWhileSasMoveAndDie:EngineServiceTest.StartRegistersAndStopEmptiesTheEngine"
  "uilogic_tests uiface/uilogic/tests Dispatch.*"
  # (Less the two cases that wait out the 60 s answer and the 10 s connect time-outs.)
  "statcon_tests uiface/statcon/tests *:-StatconServer.ARequestWithoutAnswerEndsAsATimeOut:StatconWithoutDaemon.TheConnectWaitEndsAsATimeOut"
  "basekit_tests lib/basekit/tests ListenerSlot.*"
  "monitor_tests uiface/monitor/tests SyncWorkerTest.ConcurrentDrainsWhilePassesRun:SyncWorkerTest.RunsPassesOnItsOwnSessionAndStopsAtOnce:FilterTable.PassesAndDrainsOnTwoThreads"
  # (Less the case that reads a receiver thread's buffer while the thread wipes it: that read is its check.)
  "ipclink_tests app/ipclink/tests *:-Receiver.ARequestIsWipedOnceAnswered"
  # (Less the case that needs the address sanitizer's allocation limit.)
  "trayapp_tests uiface/trayapp/tests LogModelTest.*:LogTextCodec.*:LogFilterTest.*:LogViewSettings.*:LogSettingsDialog.*:LogViewer.*:LogWindowTest.*:-LogModelTest.AnIndexThatCannotGrowEndsTheLoad"
  # The filter and SA lists change under the window's worker while the rules are applied every 2 s: 6 s each at
  # the default depth, 60 s at VT_TEST_DEPTH=10.
  "trayapp_monitor_tests uiface/trayapp/tests *"
  # The HTTP proxy's sessions, server connections and sweep on the event manager's threads; IKE over TCP and UDP.
  "proxy_engine_tests daemon/proxy/tests *"
  "ike_transport_tests daemon/ike/tests *"
  "ikev2_tcp_loopback_tests daemon/ikev2/tests *"
)
programs=()
for t in "${tests[@]}"; do programs+=("${t%% *}"); done
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVT_TSAN=ON -DVT_WERROR=ON -DVT_TESTS=ON > /dev/null
cmake --build "$build" -j "$(nproc)" --target "${programs[@]}"
bin=$(cd "$build" && pwd)/tests
# Qt's libraries are not built with ThreadSanitizer: their calls into it are ignored (see the file).
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}:suppressions=$PWD/scripts/tsan-qt.supp"
export VT_SOURCE_DIR=$PWD
# "python3" is the system interpreter, as under CTest (see tests/support/CMakeLists.txt).
if [ -x "$build/tests/python-bin/python3" ]; then
  PATH=$(cd "$build/tests/python-bin" && pwd):$PATH
  export PATH
fi
# The programs run side by side (most of their time is spent waiting on threads, sockets and timers), each into a
# file of its own, printed in the list's order as they end.
jobs=${VT_TSAN_JOBS:-$(($(nproc) < 6 ? 3 : $(nproc) / 2))}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
run_one() {
  local i=$1 program folder filter depth rc=0
  read -r program folder filter depth <<< "${tests[$i]}"
  (cd "$folder" && VT_TEST_DEPTH=${depth:-${VT_TEST_DEPTH:-1}} "$bin/$program" --gtest_filter="$filter" --gtest_brief=1) \
    > "$out/$i.log" 2>&1 || rc=$?
  echo "$rc" > "$out/$i.rc"
}
for i in "${!tests[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$i" &
done
wait
failed=0
for i in "${!tests[@]}"; do
  read -r program folder filter depth <<< "${tests[$i]}"
  echo "== ThreadSanitizer: $program ($filter)"
  cat "$out/$i.log"
  if [ "$(cat "$out/$i.rc" 2> /dev/null)" != 0 ]; then
    echo "== ThreadSanitizer: $program failed"
    failed=1
  fi
done
exit $failed
