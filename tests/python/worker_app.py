"""A Celery app whose tasks go through datastore, run by a real prefork worker in the tests.

The worker's parent process imports this module (and with it the package and its clients)
before it forks its children, as the service's workers do."""

from __future__ import annotations

import hashlib
import math
import os

import celery

from mosswork_utils import datastore as ds

app = celery.Celery(
    "mosswork_worker",
    broker=os.environ.get("MOSSWORK_WORKER_BROKER", "amqp://guest:guest@127.0.0.1:5672//"),
    backend=os.environ.get("MOSSWORK_WORKER_BACKEND", "redis://127.0.0.1:6379/2"),
)
app.conf.update(result_expires=900, worker_prefetch_multiplier=4, task_serializer="json",
                result_serializer="json", broker_connection_retry_on_startup=True,
                worker_hijack_root_logger=False)


def token_angle(token: str) -> float:
    """The direction of the task's query vector, its own for every token."""
    return int(token[:12], 16) / 16**12 * 2 * math.pi


@app.task(name="mosswork.worker.job")
def job(scope: str, token: str, bucket: str, key: str, collection: str) -> dict:
    task_id = job.request.id
    running = ds.increment_task_count_with_doc(scope, task_id, "doc-" + token, 900)
    try:
        ds.hset_redis_data(scope + ":values", token, {"token": token, "pid": os.getpid()}, 900)
        stored = ds.get_redis_data(scope + ":values", token)
        occupied = ds.is_doc_occupied(scope, "doc-" + token)
        path = ds.download_from_minio(bucket, key, f"{token}-{key}")
        with open(path, "rb") as f:
            digest = hashlib.md5(f.read()).hexdigest()
        os.remove(path)
        angle = token_angle(token)
        ((hit, score),) = ds.query(collection, None, [math.cos(angle), math.sin(angle)], "dense",
                                   1, None, None)
    finally:
        ds.decrement_task_count_with_doc(scope, task_id)
    return {"token": stored["token"], "pid": os.getpid(), "md5": digest, "occupied": occupied,
            "running": running, "hit": hit.page_content, "score": score}
