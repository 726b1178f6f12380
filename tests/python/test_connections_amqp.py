"""send_msg against a real RabbitMQ: the exchange declared, the JSON body and its content type,
and failures that leave nothing open."""

from __future__ import annotations

import json
import os
import socket
import threading
import uuid

import pika
import pytest

from mosswork_utils import connections as conn
from mosswork_utils import exceptions as exc

pytestmark = pytest.mark.usefixtures("servers")


def open_fds() -> set[str]:
    out = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            out.add(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            pass
    return {f for f in out if f.startswith("socket:")}


@pytest.fixture
def channel():
    connection = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", 5672))
    ch = connection.channel()
    yield ch
    connection.close()


def bound_queue(ch, exchange, exchange_type, routing_key):
    ch.exchange_declare(exchange, exchange_type=exchange_type, durable=True)
    q = ch.queue_declare("", exclusive=True).method.queue
    ch.queue_bind(q, exchange, routing_key=routing_key)
    return q


class TestPublish:
    def test_three_arguments_publish_json_to_a_topic_exchange(self, channel):
        exchange = "test.ex." + uuid.uuid4().hex
        q = bound_queue(channel, exchange, "topic", "kb.*.done")
        body = {"doc_id": 42, "名字": "报告", "parts": [1.5, None, True]}
        assert conn.send_msg(body, exchange, "kb.7.done") is None
        method, props, raw = channel.basic_get(q, auto_ack=True)
        assert method is not None and method.routing_key == "kb.7.done"
        assert props.content_type == "application/json"
        assert json.loads(raw) == body
        assert raw == json.dumps(body).encode()

    def test_text_is_sent_as_a_json_string(self, channel):
        exchange = "test.ex." + uuid.uuid4().hex
        q = bound_queue(channel, exchange, "direct", "rk")
        conn.send_msg("hello \"world\"", exchange, "rk", exchange_type="direct")
        _, _, raw = channel.basic_get(q, auto_ack=True)
        assert raw == b'"hello \\"world\\""'

    def test_a_new_exchange_is_created(self, channel):
        exchange = "test.new." + uuid.uuid4().hex
        conn.send_msg({"a": 1}, exchange, "x", "fanout")
        channel.exchange_declare(exchange, exchange_type="fanout", durable=True, passive=True)

    def test_type_clash_raises_and_leaves_nothing_open(self, channel):
        exchange = "test.clash." + uuid.uuid4().hex
        conn.send_msg({"a": 1}, exchange, "x", "topic")
        before = open_fds()
        with pytest.raises(exc.AmqpError, match="PRECONDITION_FAILED"):
            conn.send_msg({"a": 1}, exchange, "x", "direct")
        assert open_fds() == before

    def test_unserialisable_body_raises_before_connecting(self):
        before = open_fds()
        with pytest.raises(TypeError, match="not JSON serializable"):
            conn.send_msg({"a": {1, 2}}, "test.never", "x")
        assert open_fds() == before

    def test_many_threads_publish_at_once(self, channel):
        exchange = "test.ex." + uuid.uuid4().hex
        q = bound_queue(channel, exchange, "topic", "#")
        threads = [threading.Thread(target=conn.send_msg, args=({"i": i}, exchange, f"k.{i}"))
                   for i in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        got = []
        while True:
            method, _, raw = channel.basic_get(q, auto_ack=True)
            if method is None:
                break
            got.append(json.loads(raw)["i"])
        assert sorted(got) == list(range(12))


class TestBrokerFailures:
    def test_broker_down_raises_and_leaves_nothing_open(self, monkeypatch):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        monkeypatch.setattr(conn, "_broker_url", f"amqp://guest:guest@127.0.0.1:{port}/%2F")
        before = open_fds()
        with pytest.raises(ConnectionError):
            conn.send_msg({"a": 1}, "test.down", "x")
        assert open_fds() == before

    def test_refused_credentials(self, monkeypatch):
        monkeypatch.setattr(conn, "_broker_url", "amqp://guest:wrong@127.0.0.1:5672/%2F")
        with pytest.raises(exc.AmqpError, match="ACCESS_REFUSED"):
            conn.send_msg({"a": 1}, "test.auth", "x")

    def test_password_with_slash_reaches_the_configured_broker(self, tmp_path):
        # The published URL keeps "/" unescaped, so parsing it would name a wrong host; the
        # connection is made from the configured parts instead, and the real broker answers.
        import subprocess, sys
        import yaml
        from pathlib import Path

        root = Path(__file__).resolve().parents[2]
        cfg = tmp_path / "service.yaml"
        cfg.write_text(yaml.safe_dump({"service": {
            "rabbitmq_host": "127.0.0.1", "rabbitmq_port": 5672,
            "rabbitmq_username": "guest", "rabbitmq_password": "p/w@x"}}))
        code = (
            "from mosswork_utils import connections as c, exceptions as e\n"
            "print(c.rabbitmq_url)\n"
            "try:\n    c.send_msg({'a': 1}, 'test.slash', 'x')\n"
            "except e.AmqpError as err:\n    print('refused', 'ACCESS_REFUSED' in str(err))\n"
        )
        env = dict(os.environ, MOSSWORK_CONFIG=str(cfg), PYTHONPATH=str(root))
        run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                             text=True, timeout=60)
        assert run.returncode == 0, run.stderr
        lines = run.stdout.splitlines()
        assert "amqp://guest:p/w%40x@127.0.0.1:5672//" in lines
        assert lines[-1] == "refused True"
