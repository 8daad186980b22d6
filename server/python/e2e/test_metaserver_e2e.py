"""nimbo-engine-server with a MetaServer, end to end: the real executable
registers the hashes of the blocks it seals at the test MetaServer
(emu/python/nimbra_emu_metaserver.py, run inside this test process), withdraws
those it evicts, keeps its node session by heartbeats through failures, and
unregisters the session when it stops."""

import json
import unittest

import grpc

from nimbo_client import EngineClient
from nimbra_emu_metaserver import MetaServer

from harness import ServerProcess, run_worker

WAIT = 30.0


def metric(server, name):
    """The value of an attribute-less counter in /metrics (0 when absent)."""
    status, body = server.http_get("/metrics")
    assert status == 200
    for line in body.splitlines():
        if line.startswith(name + "_total{") or line.startswith(name + "{"):
            return float(line.rsplit(" ", 1)[1])
    return 0.0


class MetaServerE2E(unittest.TestCase):

    def setUp(self):
        self.meta = MetaServer(stale_after_secs=30).start()
        self.addCleanup(self.meta.stop)

    def start_server(self, pool_size="64mb", extra=(), host="127.0.0.1"):
        server = ServerProcess(args=["--metaserver-addr", self.meta.uri, "--enable-prometheus"] + list(extra),
                               pool_size=pool_size, host=host)
        self.addCleanup(server.kill)
        server.start()
        return server

    def stop(self, server, how="ctrl-c"):
        if how == "ctrl-c":
            server.interrupt()
        else:
            with EngineClient(server.target, timeout=60) as client:
                client.shutdown()
        self.assertEqual(server.wait(), 0, server.log()[-4000:])
        return server.log()

    def held(self, server):
        return self.meta.hashes("e2e").get(server.target, [])

    def wait_held(self, server, n):
        return self.meta.wait_for(lambda m: len(self.held(server)) == n, WAIT)

    def test_saved_blocks_are_registered_and_withdrawn_and_the_session_ends_with_the_server(self):
        server = self.start_server()
        self.assertTrue(self.meta.wait_for(lambda m: m.sessions(), WAIT))
        [(node, node_id)] = self.meta.sessions()
        self.assertEqual(node, server.target)
        self.assertEqual(len(node_id), 36)

        out = run_worker("roundtrip", server.target, "meta-0")
        self.assertEqual(out["hit_blocks"], 4)
        self.assertTrue(self.wait_held(server, 4), self.meta.calls())
        self.assertEqual(metric(server, "nimbra_metaserver_registration_blocks"), 4)

        # The memory cleanup withdraws every block it removed.
        status, body, _ = server.http("POST", "/cache/memory/cleanup")
        self.assertEqual((status, json.loads(body)["evicted_blocks"]), (200, 4))
        self.assertTrue(self.wait_held(server, 0), self.meta.calls())
        self.assertEqual(metric(server, "nimbra_metaserver_removal_blocks"), 4)

        run_worker("roundtrip", server.target, "meta-1")
        self.assertTrue(self.wait_held(server, 4))
        log = self.stop(server, "ctrl-c")
        # UnregisterNode reached the MetaServer before the process ended, and
        # took the session's hashes with it.
        self.assertEqual([c[0] for c in self.meta.calls("UnregisterNode")], ["UnregisterNode"])
        self.assertEqual(self.meta.sessions(), [])
        self.assertEqual(self.meta.hashes("e2e"), {})
        self.assertIn("Connected to MetaServer at " + self.meta.uri, log)
        self.assertIn("MetaServer heartbeat established: node=%s node_id=%s next_in=15s" % (node, node_id), log)
        self.assertIn("Unregistered MetaServer node session: node=%s" % node, log)
        self.assertLess(log.index("Server stopped"), log.index("MetaServer registration loop shutting down"))

    def test_a_server_bound_to_every_interface_warns_that_its_registered_address_is_local(self):
        # The MetaServer hands peers "0.0.0.0:<port>", which on another host
        # dials that host itself. Servers on one host still reach each other.
        server = self.start_server(host="0.0.0.0")
        registered = "0.0.0.0:%d" % server.port
        self.assertTrue(self.meta.wait_for(lambda m: m.sessions(), WAIT))
        self.assertEqual([node for node, _ in self.meta.sessions()], [registered])
        with EngineClient(server.target, timeout=60) as client:
            self.assertTrue(client.health().status.ok)
        log = self.stop(server)
        warning = ("P2P: --addr is 0.0.0.0: this server registers with the MetaServer as %s, which peers on "
                   "other hosts cannot dial; bind a routable address" % registered)
        lines = [line for line in log.splitlines() if "P2P: " in line]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(warning, lines[0])
        self.assertIn("WARN", lines[0])

    def test_evicted_blocks_are_withdrawn(self):
        # Room for one worker's blocks (4 layers x 32 KiB) and a half.
        server = self.start_server(pool_size="192kb")
        run_worker("roundtrip", server.target, "evict-0")
        self.assertTrue(self.wait_held(server, 4))
        first = set(self.held(server))
        run_worker("roundtrip", server.target, "evict-1")
        # The second worker's blocks evicted the first's, which were withdrawn.
        self.assertTrue(self.meta.wait_for(
            lambda m: len(set(self.held(server)) - first) == 4 and not first <= set(self.held(server)), WAIT),
            server.log()[-3000:])
        self.assertGreater(len(self.meta.calls("RemoveBlockHashes")), 0)
        self.stop(server, "shutdown")
        self.assertEqual(len(self.meta.calls("UnregisterNode")), 1)

    def test_a_metaserver_that_forgets_the_session_gets_it_back_by_the_next_heartbeat(self):
        self.meta.stale_after_secs = 2  # heartbeats every second
        server = self.start_server()
        self.assertTrue(server.wait_for_log("MetaServer heartbeat established"))
        self.meta.expire()
        # The next heartbeat is refused, the one after starts the session anew.
        self.assertTrue(server.wait_for_log("MetaServer heartbeat rejected current session; resetting node "
                                            "registration: node=%s" % server.target, WAIT))
        self.assertTrue(self.meta.wait_for(lambda m: m.sessions(), WAIT))
        self.assertTrue(self.meta.wait_for(
            lambda m: server.log().count("MetaServer heartbeat established") == 2, WAIT), server.log()[-3000:])
        run_worker("roundtrip", server.target, "fp-0")
        self.assertTrue(self.wait_held(server, 4))

        # A registration refused the same way resets the session as well; the
        # refused hashes are not registered again.
        self.meta.fail("InsertBlockHashes", grpc.StatusCode.FAILED_PRECONDITION, times=1)
        run_worker("roundtrip", server.target, "fp-1")
        self.assertTrue(server.wait_for_log("MetaServer insert rejected current session", WAIT))
        self.assertTrue(self.meta.wait_for(
            lambda m: server.log().count("MetaServer heartbeat established") == 3, WAIT), server.log()[-3000:])
        self.assertEqual(len(self.held(server)), 4)
        self.assertEqual(metric(server, "nimbra_metaserver_registration_failures"), 4)
        self.assertGreaterEqual(metric(server, "nimbra_metaserver_session_resets"), 2)
        self.stop(server)

    def test_a_metaserver_that_is_down_then_back(self):
        port = self.meta.port
        self.meta.stop()
        server = self.start_server(extra=())  # starts without it
        self.assertTrue(server.wait_for_log("Failed to connect to MetaServer: ", WAIT))
        out = run_worker("roundtrip", server.target, "down-0")
        self.assertEqual(out["hit_blocks"], 4)  # saving goes on
        self.assertTrue(self.meta.wait_for(
            lambda m: metric(server, "nimbra_metaserver_registration_failures") == 4, WAIT))
        self.meta = MetaServer(stale_after_secs=30).start("127.0.0.1:%d" % port)
        self.addCleanup(self.meta.stop)
        self.assertTrue(server.wait_for_log("MetaServer heartbeat established", WAIT))
        run_worker("roundtrip", server.target, "down-1")
        self.assertTrue(self.wait_held(server, 4))  # only the blocks sealed since
        self.stop(server)
        self.assertEqual(len(self.meta.calls("UnregisterNode")), 1)

    def test_a_metaserver_that_never_answers_holds_nothing(self):
        self.meta.hang("HeartbeatNode")
        server = self.start_server()
        self.assertTrue(server.wait_for_log('MetaServer heartbeat failed: status: DEADLINE_EXCEEDED, message: '
                                            '"no reply within 5000 ms"', WAIT), server.log()[-3000:])
        # Saves go on; their hashes are dropped and counted.
        out = run_worker("roundtrip", server.target, "hung-0")
        self.assertEqual(out["hit_blocks"], 4)
        self.assertTrue(self.meta.wait_for(
            lambda m: metric(server, "nimbra_metaserver_registration_failures") == 4, WAIT))
        # The stop is bounded although UnregisterNode never answers either.
        self.meta.hang("UnregisterNode")
        log = self.stop(server)
        self.assertIn("Server stopped", log)
        self.meta.heal()


class MetaServerStartUpE2E(unittest.TestCase):

    def test_bad_metaserver_settings_end_start_up_with_a_message(self):
        cases = [
            (["--metaserver-addr", "not a uri"],
             'Failed to initialise MetaServer client (addr=not a uri): metaserver_addr is not a valid URI: '),
            (["--metaserver-addr", "http://127.0.0.1:9", "--metaserver-queue-depth", "0"],
             "--metaserver-queue-depth must be at least 1"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                server = ServerProcess(args=args)
                self.addCleanup(server.kill)
                server.start(wait=False)
                self.assertEqual(server.wait(), 1, server.log()[-3000:])
                self.assertIn(text, server.stderr())
                self.assertTrue(server.stderr().startswith("Error: Storage("), server.stderr())


if __name__ == "__main__":
    unittest.main()
