"""nimbo-engine-server pushing its metrics by OTLP/gRPC, end to end: the real
executable exports to a collector that runs inside this test process and
records every Export call with its metadata.

The OTLP stubs are generated at build time into <build>/otel/python."""

import os
import threading
import time
import unittest
from concurrent import futures

import grpc

from opentelemetry.proto.collector.metrics.v1 import metrics_service_pb2, metrics_service_pb2_grpc
from nimbo_client import EngineClient

from harness import ServerProcess

WAIT = 60.0  # bound of every wait for an export
CUMULATIVE = 2  # AggregationTemporality.AGGREGATION_TEMPORALITY_CUMULATIVE
RPC_SCOPE = "nimbra_server_rpc"
CORE_SCOPE = "nimbra-core"
INVALID_ARGUMENT_TEXT = "Client specified an invalid argument"
DURATION_BOUNDS = [0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0]

# Header values are credentials: they must reach the collector and nothing else.
TOKEN = "t0ken=Secret value"
HEADERS_ENV = {
    # Percent-encoded, with blanks around the entries; keys are lowercased.
    "OTEL_EXPORTER_OTLP_HEADERS": " X-Nimbra-Token = t0ken%3DSecret%20value , x-tenant=general-tenant",
    # The metrics-specific variable replaces a same-named general header.
    "OTEL_EXPORTER_OTLP_METRICS_HEADERS": "x-tenant=metrics-tenant",
}
SECRETS = ["t0ken", "Secret", "general-tenant", "metrics-tenant"]


class Collector(metrics_service_pb2_grpc.MetricsServiceServicer):
    """An OTLP/gRPC metrics collector on a free loopback port."""

    def __init__(self):
        self._cond = threading.Condition()
        self._exports = []  # (ExportMetricsServiceRequest, [(key, value)]) in arrival order
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        metrics_service_pb2_grpc.add_MetricsServiceServicer_to_server(self, self._server)
        self.port = self._server.add_insecure_port("127.0.0.1:0")
        self._server.start()

    @property
    def endpoint(self):
        return "http://127.0.0.1:%d" % self.port

    def Export(self, request, context):
        metadata = [(m.key, m.value) for m in context.invocation_metadata()]
        with self._cond:
            self._exports.append((request, metadata))
            self._cond.notify_all()
        return metrics_service_pb2.ExportMetricsServiceResponse()

    def exports(self):
        with self._cond:
            return list(self._exports)

    def wait_for(self, predicate, timeout=WAIT):
        """The first export (request, metadata) for which `predicate` holds."""
        deadline = time.monotonic() + timeout
        checked = 0
        with self._cond:
            while True:
                for export in self._exports[checked:]:
                    if predicate(export[0]):
                        return export
                checked = len(self._exports)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def stop(self):
        self._server.stop(grace=None).wait()


def attributes(kvs):
    return {kv.key: getattr(kv.value, kv.value.WhichOneof("value")) for kv in kvs}


def scope_metrics(request, scope):
    """{metric name: Metric} of `scope` in the request's only resource."""
    found = {}
    for rm in request.resource_metrics:
        for sm in rm.scope_metrics:
            if sm.scope.name == scope:
                found.update({m.name: m for m in sm.metrics})
    return found


def rpc_counts(request):
    """{(method, status): count} of nimbra_rpc_requests."""
    metric = scope_metrics(request, RPC_SCOPE).get("nimbra_rpc_requests")
    if metric is None:
        return {}
    counts = {}
    for point in metric.sum.data_points:
        a = attributes(point.attributes)
        counts[(a["method"], a["status"])] = point.as_int
    return counts


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("OTEL_") and not k.startswith("METRICS_")}
    env.update(extra)
    return env


class OtlpExportTest(unittest.TestCase):
    def setUp(self):
        self.collector = Collector()
        self.server = None

    def tearDown(self):
        if self.server is not None:
            self.server.kill()
        self.collector.stop()

    def start_server(self, period_secs, endpoint=None, **env):
        endpoint = endpoint or self.collector.endpoint
        self.server = ServerProcess(
            args=["--metrics-otel-endpoint", endpoint, "--metrics-period-secs", str(period_secs)],
            env=clean_env(**env)).start()
        return self.server

    def make_calls(self, healths):
        """`healths` Health calls and one Save that the server refuses."""
        with EngineClient(self.server.target, timeout=30) as client:
            for _ in range(healths):
                self.assertTrue(client.health().status.ok)
            with self.assertRaises(grpc.RpcError) as refused:
                client.save(instance_id="x", device_id=-1, saves=[])
            self.assertEqual(refused.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
        return {("health", "ok"): healths, ("save", INVALID_ARGUMENT_TEXT): 1}

    def stop_server(self):
        self.server.interrupt()
        code = self.server.wait()
        self.assertEqual(code, 0, self.server.log()[-4000:] + self.server.stderr()[-2000:])

    def check_request(self, request, expected_counts):
        """The resource, both scopes and the RPC instruments of one export."""
        self.assertEqual(len(request.resource_metrics), 1)
        resource = attributes(request.resource_metrics[0].resource.attributes)
        self.assertEqual(resource["service.name"], "unknown_service")
        self.assertEqual(resource["telemetry.sdk.language"], "cpp")
        self.assertEqual(resource["telemetry.sdk.name"], "nimbra-otel")
        scopes = [sm.scope.name for sm in request.resource_metrics[0].scope_metrics]
        self.assertEqual(sorted(set(scopes)), sorted(scopes), "a scope appears twice")
        self.assertIn(RPC_SCOPE, scopes)
        self.assertIn(CORE_SCOPE, scopes)

        rpc = scope_metrics(request, RPC_SCOPE)
        self.assertEqual(sorted(rpc), ["nimbra_rpc_duration", "nimbra_rpc_requests"])
        requests = rpc["nimbra_rpc_requests"]
        self.assertEqual(requests.WhichOneof("data"), "sum")
        self.assertTrue(requests.sum.is_monotonic)
        self.assertEqual(requests.sum.aggregation_temporality, CUMULATIVE)
        self.assertEqual(rpc_counts(request), expected_counts)

        duration = rpc["nimbra_rpc_duration"]
        self.assertEqual(duration.unit, "s")
        self.assertEqual(duration.WhichOneof("data"), "histogram")
        self.assertEqual(duration.histogram.aggregation_temporality, CUMULATIVE)
        histogram_counts = {}
        for point in duration.histogram.data_points:
            a = attributes(point.attributes)
            histogram_counts[(a["method"], a["status"])] = point.count
            self.assertEqual(list(point.explicit_bounds), DURATION_BOUNDS)
            self.assertEqual(len(point.bucket_counts), len(DURATION_BOUNDS) + 1)
            self.assertEqual(sum(point.bucket_counts), point.count)
            self.assertGreaterEqual(point.sum, 0.0)
            self.assertLessEqual(point.start_time_unix_nano, point.time_unix_nano)
        self.assertEqual(histogram_counts, expected_counts)

        core = scope_metrics(request, CORE_SCOPE)
        capacity = core["nimbra_pool_capacity_bytes"]
        self.assertEqual(capacity.unit, "bytes")
        self.assertFalse(capacity.sum.is_monotonic)
        self.assertEqual(capacity.sum.aggregation_temporality, CUMULATIVE)
        self.assertGreater(sum(p.as_int for p in capacity.sum.data_points), 0)
        # The default windows 15m,1h,24h under their canonical labels.
        windows = sorted(attributes(p.attributes)["window"]
                         for p in core["nimbra_hll_total_requests"].gauge.data_points)
        self.assertEqual(windows, ["15m", "1d", "1h"])

    def check_headers(self, metadata):
        self.assertIn(("x-nimbra-token", TOKEN), metadata)
        self.assertEqual([v for k, v in metadata if k == "x-tenant"], ["metrics-tenant"])
        agents = [v for k, v in metadata if k == "user-agent"]
        self.assertEqual(len(agents), 1)
        self.assertTrue(agents[0].startswith("nimbra-otlp-exporter"), agents[0])

    def check_no_secret_logged(self):
        output = self.server.log() + self.server.stderr()
        for secret in SECRETS:
            self.assertNotIn(secret, output)
        # The exporter names its headers (at debug level), never their values.
        self.assertIn("headers=[x-nimbra-token, x-tenant]", output)

    def test_periodic_exports_carry_the_rpcs_and_the_headers(self):
        # The shortest interval there is: the option at 0 defers to the
        # variable, whose unit is the millisecond.
        self.start_server(0, OTEL_METRIC_EXPORT_INTERVAL="1", **HEADERS_ENV)
        self.assertIn("OTLP metrics exporter enabled (period=0s)", self.server.log())
        expected = self.make_calls(healths=3)
        found = self.collector.wait_for(lambda r: rpc_counts(r) == expected)
        self.assertIsNotNone(found, "no export with the RPCs arrived; got %d exports; log:\n%s"
                             % (len(self.collector.exports()), self.server.log()[-3000:]))
        request, metadata = found
        self.check_request(request, expected)
        self.check_headers(metadata)

        # More calls reach a later export of the same cumulative series.
        expected = self.make_calls(healths=2)
        expected[("health", "ok")] = 5
        expected[("save", INVALID_ARGUMENT_TEXT)] = 2
        self.assertIsNotNone(self.collector.wait_for(lambda r: rpc_counts(r) == expected))
        self.stop_server()

        exports = self.collector.exports()
        self.assertGreaterEqual(len(exports), 2)
        for _, metadata in exports:
            self.check_headers(metadata)
        # The last one is the shutdown's, after every call was counted.
        self.check_request(exports[-1][0], expected)
        # Cumulative: one start time per series, and counts never go down.
        starts, last = set(), 0
        for request, _ in exports:
            metric = scope_metrics(request, RPC_SCOPE).get("nimbra_rpc_requests")
            for point in metric.sum.data_points if metric is not None else []:
                a = attributes(point.attributes)
                if (a["method"], a["status"]) == ("health", "ok"):
                    starts.add(point.start_time_unix_nano)
                    self.assertGreaterEqual(point.as_int, last)
                    self.assertLessEqual(point.start_time_unix_nano, point.time_unix_nano)
                    last = point.as_int
        self.assertEqual(len(starts), 1)
        self.assertEqual(last, 5)
        self.check_no_secret_logged()

    def test_shutdown_sends_what_no_interval_reached(self):
        # The option's period wins over the variable: no export for an hour,
        # so the only one is the final export of the shutdown.
        self.start_server(3600, OTEL_METRIC_EXPORT_INTERVAL="1", **HEADERS_ENV)
        self.assertIn("OTLP metrics exporter enabled (period=3600s)", self.server.log())
        expected = self.make_calls(healths=4)
        self.assertEqual(self.collector.exports(), [])
        self.stop_server()

        exports = self.collector.exports()
        self.assertEqual(len(exports), 1)
        request, metadata = exports[0]
        self.check_request(request, expected)
        self.check_headers(metadata)
        self.check_no_secret_logged()

    def test_a_collector_that_is_down_is_logged_without_the_headers(self):
        port = self.collector.port
        self.collector.stop()  # nothing listens there any more
        self.start_server(0, "http://127.0.0.1:%d" % port, OTEL_METRIC_EXPORT_INTERVAL="1", **HEADERS_ENV)
        # The first failure of a run is a warning; serving goes on.
        self.assertTrue(self.server.wait_for_log("WARN nimbra_otel::otlp"), self.server.log()[-3000:])
        self.assertIn("OTLP metrics export failed: UNAVAILABLE", self.server.log())
        self.make_calls(healths=1)
        self.stop_server()
        self.assertIn("Failed to shutdown metrics provider: OTLP metrics export failed", self.server.log())
        self.check_no_secret_logged()


if __name__ == "__main__":
    unittest.main()
