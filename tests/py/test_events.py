"""The synchronous event bus."""
import pytest

from kelo_core.db import events
from kelo_core.db.events import EVENT_HANDLERS, Events, handle_event, register_handler


def test_members_and_values():
    assert [e.value for e in Events][:2] == ["pipeline-created", "pipeline-finished"]
    assert len(Events) == 9 and Events.PIPELINE_CREATED != "pipeline-created"
    assert events.__all__ == ["handle_event", "register_handler", "Events"]


def test_dispatch_order_duplicates_and_live_list():
    calls = []
    key = object()  # a private key keeps the package's own handlers out of the test

    def late(*a):
        calls.append(("late", a))

    def first(*a):
        calls.append(("first", a))
        register_handler(key, late)
        return "ignored"

    register_handler(key, first)
    register_handler(key, first)
    assert handle_event(key, "p", {"k": 1}) is None
    # both registrations of `first` run, and the handlers they appended run in this dispatch
    assert [c[0] for c in calls] == ["first", "first", "late", "late"]
    assert calls[0][1] == ("p", {"k": 1})


def test_unregistered_key_is_not_created_and_text_values_do_not_match():
    calls = []
    register_handler("text-only-key", calls.append)
    key = object()
    handle_event(key, 1)
    assert key not in EVENT_HANDLERS
    handle_event("text-only-key", 1)
    assert calls == [1]


def test_raising_handler_stops_dispatch_and_reaches_caller():
    key = object()
    seen = []

    def boom(*_):
        raise KeyError("boom")

    register_handler(key, boom)
    register_handler(key, seen.append)
    with pytest.raises(KeyError, match="boom"):
        handle_event(key, 1)
    assert seen == []


def test_functions_use_the_registry_the_module_holds(monkeypatch):
    fresh = __import__("collections").defaultdict(list)
    monkeypatch.setattr(events, "EVENT_HANDLERS", fresh)
    calls = []
    register_handler(Events.PIPELINE_CREATED, calls.append)
    assert fresh[Events.PIPELINE_CREATED] == [calls.append]
    handle_event(Events.PIPELINE_CREATED, "p")  # the package's own handlers are not in `fresh`
    # a caller may store any sequence of handlers under a key
    fresh["key"] = (calls.append, calls.append)
    handle_event("key", "q")
    assert calls == ["p", "q", "q"]
