"""What importing connections builds from the configuration: published values, URLs, modes, lines."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
import yaml

ROOT = Path(__file__).resolve().parents[2]

BASE = {
    "redis_host": "127.0.0.1",
    "redis_port": 6379,
    "redis_db": 0,
    "redis_pool_max_connections": 10,
    "rabbitmq_host": "127.0.0.1",
    "rabbitmq_port": 5672,
    "vexlo_host": "127.0.0.1",
    "vexlo_port": 6333,
    "vexlo_api_key": "k",
    "minio_endpoint": "127.0.0.1:9000",
    "minio_access_key": "a",
    "minio_secret_key": "s",
    "opensearch_host": "127.0.0.1:9200",
    "ocr_service_endpoint": "http://127.0.0.1:8866/ocr",
}

PROBE = r"""
import json, os, sys, threading
def sockets():
    n = 0
    for fd in os.listdir('/proc/self/fd'):
        try:
            n += os.readlink(f'/proc/self/fd/{fd}').startswith('socket:')
        except OSError:
            pass
    return n
before_threads, before_sockets = threading.active_count(), sockets()
from mosswork_utils import connections as c
names = ['redis_host', 'redis_port', 'redis_username', 'redis_password', 'redis_db',
         'redis_pool_max_connections', 'redis_escaped_username', 'redis_escaped_password',
         'redis_cluster', 'redis_sentinel_servers', 'redis_cluster_service_name', 'redis_url',
         'rabbitmq_host', 'rabbitmq_port', 'rabbitmq_username', 'rabbitmq_password',
         'rabbitmq_vhost', 'rabbitmq_escaped_username', 'rabbitmq_escaped_password',
         'rabbitmq_url', 'minio_endpoint', 'minio_access_key', 'minio_secret_key',
         'opensearch_cluster', 'ocr_service_endpoint']
out = {n: getattr(c, n) for n in names}
out['has_sentinel'] = hasattr(c, 'sentinel')
out['r_master_none'] = c.r_master is None
out['r_slaver_none'] = c.r_slaver is None
out['opensearch_auth'] = list(c.opensearch_auth) if hasattr(c, 'opensearch_auth') else None
out['opensearch_client'] = repr(c.opensearch_client)
out['opensearch_address'] = c.opensearch_client.address
out['opensearch_ssl'] = c.opensearch_client.use_ssl
out['types'] = {n: type(getattr(c, n)).__name__ for n in
                ['r', 'vexlo_client', 'async_vexlo_client', 'retry', 'http_client', 'minio_client',
                 'opensearch_client']}
out['new_threads'] = threading.active_count() - before_threads
out['new_sockets'] = sockets() - before_sockets
out['config_is_section'] = c.config == json.loads(os.environ['PROBE_SECTION'])
print('@@' + json.dumps(out))
"""


def load(tmp_path: Path, section: dict) -> tuple[list[str], dict]:
    """Imports connections in a fresh interpreter with this section; returns lines and values."""
    cfg = tmp_path / "service.yaml"
    cfg.write_text(yaml.safe_dump({"service": section}, allow_unicode=True), encoding="utf-8")
    env = dict(os.environ, MOSSWORK_CONFIG=str(cfg), PYTHONPATH=str(ROOT),
               PROBE_SECTION=json.dumps(section))
    run = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True, text=True,
                         cwd=tmp_path, timeout=60)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    data = json.loads(lines[-1][2:])
    return lines[:-1], data


class TestPlainRedis:
    def test_defaults_and_lines(self, tmp_path):
        lines, v = load(tmp_path, BASE)
        assert lines == [
            "connecting redis 127.0.0.1 6379",
            "connecting rabbitmq 127.0.0.1 5672",
            "connecting vexlo 127.0.0.1 6333",
            "connecting minio 127.0.0.1:9000",
            "connecting opensearch 127.0.0.1:9200",
            "ocr service endpoint: http://127.0.0.1:8866/ocr",
        ]
        assert v["redis_username"] == "default" and v["redis_password"] == ""
        assert v["redis_url"] == "redis://default@127.0.0.1:6379/0"
        assert v["rabbitmq_username"] == "guest" and v["rabbitmq_password"] == "quill"
        assert v["rabbitmq_vhost"] == "/"
        assert v["rabbitmq_url"] == "amqp://guest:quill@127.0.0.1:5672//"
        assert v["redis_cluster"] is None and v["redis_sentinel_servers"] is None
        assert v["redis_cluster_service_name"] is None
        assert v["r_master_none"] and v["r_slaver_none"] and not v["has_sentinel"]
        assert v["config_is_section"]
        assert v["types"] == {
            "r": "Redis", "vexlo_client": "VexloClient", "async_vexlo_client": "AsyncVexloClient",
            "retry": "Retry", "http_client": "PoolManager", "minio_client": "Minio",
            "opensearch_client": "OpenSearch",
        }

    def test_import_opens_no_socket_and_starts_no_thread(self, tmp_path):
        _, v = load(tmp_path, dict(BASE, redis_host="127.0.0.1", redis_port=1))
        assert v["new_sockets"] == 0 and v["new_threads"] == 0

    @pytest.mark.parametrize("password", [None, "", False, 0])
    def test_off_password_means_no_password(self, tmp_path, password):
        _, v = load(tmp_path, dict(BASE, redis_password=password))
        assert v["redis_password"] == ""
        assert v["redis_url"] == "redis://default@127.0.0.1:6379/0"

    def test_password_form_and_escaping(self, tmp_path):
        section = dict(BASE, redis_username="a b@c", redis_password="p/w:ü~.-_",
                       rabbitmq_username="a b@c", rabbitmq_password="x%y", opensearch_user="a b@c")
        _, v = load(tmp_path, section)
        assert v["redis_escaped_username"] == "a%20b%40c"
        assert v["redis_escaped_password"] == "p/w%3A%C3%BC~.-_"
        assert v["redis_url"] == "redis://a%20b%40c:p/w%3A%C3%BC~.-_@127.0.0.1:6379/0"
        assert v["rabbitmq_url"] == "amqp://a%20b%40c:x%25y@127.0.0.1:5672//"
        # The OpenSearch address keeps credentials as written, and never shows them in repr.
        assert v["opensearch_address"] == "http://a b@c:ferny@127.0.0.1:9200"
        assert "ferny" not in v["opensearch_client"]

    def test_empty_rabbitmq_password_drops_the_part(self, tmp_path):
        _, v = load(tmp_path, dict(BASE, rabbitmq_password="", rabbitmq_vhost="kb"))
        assert v["rabbitmq_url"] == "amqp://guest@127.0.0.1:5672/kb"


class TestSentinelModes:
    SENTINELS = [["127.0.0.1", 26379], ["127.0.0.2", 26380]]

    def test_sentinel_with_cluster_on(self, tmp_path):
        section = dict(BASE, redis_cluster=True, redis_sentinel_servers=self.SENTINELS,
                       redis_cluster_service_name="mymaster", redis_username="u s", redis_password="")
        lines, v = load(tmp_path, section)
        assert v["redis_url"] == (
            "sentinel://u%20s:@127.0.0.1:26379;sentinel://u%20s:@127.0.0.2:26380;"
        )
        assert lines[0] == "connecting redis sentinel [['127.0.0.1', 26379], ['127.0.0.2', 26380]]"
        assert v["has_sentinel"] and not v["r_master_none"] and not v["r_slaver_none"]
        assert v["redis_cluster_service_name"] == "mymaster"

    def test_sentinel_with_cluster_off_keeps_redis_url(self, tmp_path):
        section = dict(BASE, redis_cluster=False, redis_sentinel_servers=self.SENTINELS,
                       redis_cluster_service_name="mymaster", redis_password="pw")
        lines, v = load(tmp_path, section)
        assert v["redis_url"] == "redis://default:pw@127.0.0.1:6379/0"
        assert lines[0] == "connecting redis 127.0.0.1 6379"
        assert v["has_sentinel"] and not v["r_master_none"]

    def test_text_false_is_on(self, tmp_path):
        section = dict(BASE, redis_cluster="False", redis_sentinel_servers=self.SENTINELS,
                       redis_cluster_service_name="mymaster")
        _, v = load(tmp_path, section)
        assert v["redis_url"].startswith("sentinel://")

    def test_no_sentinels_means_no_pair(self, tmp_path):
        section = dict(BASE, redis_cluster=True, redis_sentinel_servers=[],
                       redis_cluster_service_name="mymaster")
        lines, v = load(tmp_path, section)
        assert v["r_master_none"] and v["r_slaver_none"] and v["redis_cluster_service_name"] is None
        assert v["redis_url"] == "redis://default@127.0.0.1:6379/0"
        assert lines[0] == "connecting redis 127.0.0.1 6379"

    def test_a_malformed_sentinel_entry_fails_the_import(self, tmp_path):
        cfg = tmp_path / "service.yaml"
        section = dict(BASE, redis_sentinel_servers=[["127.0.0.1"]], redis_cluster_service_name="m")
        cfg.write_text(yaml.safe_dump({"service": section}))
        env = dict(os.environ, MOSSWORK_CONFIG=str(cfg), PYTHONPATH=str(ROOT))
        run = subprocess.run([sys.executable, "-c", "import mosswork_utils.connections"],
                             env=env, capture_output=True, text=True, timeout=60)
        assert run.returncode != 0 and "Error" in run.stderr


class TestOpenSearchForms:
    @pytest.mark.parametrize(
        "https,scheme",
        [("False", "http"), (False, "http"), (0, "http"), (None, "http"), ("", "http"),
         ("false", "https"), ("True", "https"), (True, "https")],
    )
    def test_url_form_scheme(self, tmp_path, https, scheme):
        _, v = load(tmp_path, dict(BASE, opensearch_https=https))
        assert v["opensearch_address"] == f"{scheme}://admin:ferny@127.0.0.1:9200"
        assert v["opensearch_ssl"] is (scheme == "https")
        assert v["opensearch_client"] == f"<OpenSearch([{scheme}://127.0.0.1:9200])>"
        assert v["opensearch_auth"] is None

    def test_absent_https_is_plain(self, tmp_path):
        _, v = load(tmp_path, BASE)
        assert v["opensearch_address"] == "http://admin:ferny@127.0.0.1:9200"

    def test_cluster_form(self, tmp_path):
        hosts = [{"host": "127.0.0.1", "port": 9200}, {"host": "127.0.0.1", "port": 9201}]
        section = dict(BASE, opensearch_cluster=True, opensearch_hosts=hosts,
                       opensearch_user="u", opensearch_passwd="p@:/", opensearch_https="true")
        lines, v = load(tmp_path, section)
        assert v["opensearch_auth"] == ["u", "p@:/"]
        assert v["opensearch_cluster"] is True
        assert v["opensearch_address"] is None and v["opensearch_ssl"] is True
        assert v["opensearch_client"] == "<OpenSearch([https://127.0.0.1:9200, https://127.0.0.1:9201])>"
        assert lines[4] == "connecting opensearch 127.0.0.1:9200"


def test_missing_keys_surface_at_first_use(tmp_path):
    cfg = tmp_path / "service.yaml"
    cfg.write_text(yaml.safe_dump({"service": {"rabbitmq_host": "127.0.0.1"}}))
    code = (
        "from mosswork_utils import connections as c, exceptions as e\n"
        "for call in (lambda: c.minio_client.stat_object('b', 'o'), lambda: c.r.ping()):\n"
        "    try:\n        call()\n    except (ValueError, e.RedisConnectionError) as err:\n"
        "        print(type(err).__name__, err)\n"
    )
    env = dict(os.environ, MOSSWORK_CONFIG=str(cfg), PYTHONPATH=str(ROOT))
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "connecting redis None None"
    assert "ValueError the object store is not configured: no endpoint" in lines
    assert "RedisConnectionError Redis is not configured: no host" in lines


def import_twice(tmp_path: Path, module: str, config: Path, between: str = "") -> list[str]:
    """Imports module twice in a fresh interpreter (running between after the first attempt);
    returns one line per attempt: the error's type and text, or "ok"."""
    code = (
        "import importlib, sys\n"
        "for attempt in range(2):\n"
        "    try:\n"
        f"        importlib.import_module({module!r})\n"
        "        print('@@ok')\n"
        "    except Exception as e:\n"
        "        print('@@' + type(e).__name__ + ': ' + str(e))\n"
        "    if attempt == 0:\n"
        f"        exec({between!r})\n"
    )
    env = dict(os.environ, MOSSWORK_CONFIG=str(config), PYTHONPATH=str(ROOT))
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         cwd=tmp_path, timeout=60)
    assert run.returncode == 0, run.stderr
    return [l[2:] for l in run.stdout.splitlines() if l.startswith("@@")]


class TestImportFailures:
    @pytest.mark.parametrize("module", ["mosswork_utils.connections", "mosswork_utils.datastore"])
    @pytest.mark.parametrize("text, expected", [
        (None, "FileNotFoundError: [Errno 2] configuration file not found: '{path}'"),
        ("service: [unclosed\n", "ValueError: malformed configuration file {path}"),
        ("other: {a: 1}\n", 'ValueError: the configuration has no "service" section in {path}'),
        ("service: 5\n", 'ValueError: the "service" section of the configuration in {path} is '
                         "not a mapping but int"),
    ])
    def test_the_real_error_every_time(self, tmp_path, module, text, expected):
        cfg = tmp_path / "service.yaml"
        if text is not None:
            cfg.write_text(text)
        first, second = import_twice(tmp_path, module, cfg)
        assert first.startswith(expected.format(path=cfg)), first
        assert second == first

    def test_a_client_that_cannot_be_built_fails_every_import_alike(self, tmp_path):
        cfg = tmp_path / "service.yaml"
        section = dict(BASE, redis_sentinel_servers=[["127.0.0.1"]], redis_cluster_service_name="m")
        cfg.write_text(yaml.safe_dump({"service": section}))
        first, second = import_twice(tmp_path, "mosswork_utils.connections", cfg)
        assert first.startswith("ValueError: each sentinel must be a (host, port) pair")
        assert second == first

    def test_an_import_after_the_file_is_mended_succeeds(self, tmp_path):
        cfg = tmp_path / "service.yaml"
        mend = f"open({str(cfg)!r}, 'w').write({yaml.safe_dump({'service': BASE})!r})"
        assert import_twice(tmp_path, "mosswork_utils.connections", cfg, mend) == [
            f"FileNotFoundError: [Errno 2] configuration file not found: '{cfg}'", "ok"]
