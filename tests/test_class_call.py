"""Constructing UniCodeGenerator, against the interpreted equivalent: calls
made before and after each change to the class (or to what its construction
rests on) give the same instances, exceptions and traceback entries, and the
calls into user code happen in the same order."""

import sys

import pytest

from conftest import outcome

pytestmark = pytest.mark.thread_unsafe(reason="replaces __init__ and its defaults on shared classes")


class Base:
    pass


def describe(instance):
    """What construction made: the type's name and the attributes, in order."""
    return type(instance).__name__, list(vars(instance).items())


def constructions(cls):
    """The same calls of `cls` on both sides: defaults, positional arguments,
    keywords, an argument dict and binding failures."""
    calls = [
        ((), {}),
        ((False,), {}),
        ((1, 2, "AB", "/"), {}),
        ((), {"charset": "Q", "separator": 7}),
        ((0,), {"random_length": 3}),
        ((1, 2, 3, 4, 5), {}),
        ((), {"bad": 1}),
        ((1,), {"prefix_date": 2}),
    ]
    results = [outcome(lambda a=args, k=kwargs: describe(cls(*a, **k))) for args, kwargs in calls]
    # Through PyObject_Call with a tuple and a dict, and through type.__call__.
    results.append(outcome(lambda: describe(cls(*(True, 4), **{"separator": ""}))))
    results.append(outcome(lambda: describe(type.__call__(cls, False, separator="+"))))
    results.append(outcome(lambda: describe(type.__call__(cls, 1, 2, 3, 4, 5))))
    return results


def replace_init(cls, events):
    def __init__(self, *args, **kwargs):
        events.append(("init", args, sorted(kwargs)))

    cls.__init__ = __init__


def wrap_init(cls, events):
    original = cls.__init__

    def __init__(self, *args, **kwargs):
        events.append(("wrapped", args))
        original(self, *args[1:], **kwargs)

    cls.__init__ = __init__


def init_returning_a_value(cls, events):
    cls.__init__ = lambda self, *args, **kwargs: 5


def delete_init(cls, events):
    del cls.__init__


def replace_new(cls, events):
    def __new__(klass, *args, **kwargs):
        events.append(("new", args, sorted(kwargs)))
        return object.__new__(klass)

    cls.__new__ = __new__


def new_returning_another_object(cls, events):
    cls.__new__ = lambda klass, *args, **kwargs: ("not an instance", args)


def replace_defaults(cls, events):
    cls.__init__.__defaults__ = (False, 2, "XY", ":")


def assign_bases(cls, events):
    cls.__bases__ = (object,)


def assign_incompatible_bases(cls, events):
    cls.__bases__ = (Base,)


def assign_class(cls, events):
    class Meta(type):
        pass

    cls.__class__ = Meta


def set_call_on_the_metaclass(cls, events):
    type(cls).__call__ = lambda klass, *args, **kwargs: "from the metaclass"


def make_abstract(cls, events):
    cls.__abstractmethods__ = frozenset({"generate"})


def set_other_attributes(cls, events):
    cls.extra = 1
    cls.__doc__ = "changed"
    # Reading a class's annotations may store an empty dict in its namespace.
    return cls.__annotations__


CHANGES = [
    replace_init,
    wrap_init,
    init_returning_a_value,
    delete_init,
    replace_new,
    new_returning_another_object,
    replace_defaults,
    assign_bases,
    assign_incompatible_bases,
    assign_class,
    set_call_on_the_metaclass,
    make_abstract,
    set_other_attributes,
]


@pytest.fixture
def pair(fresh_module, twin):
    return fresh_module(), twin()


def test_construction_matches_before_any_change(pair):
    results = [constructions(module.UniCodeGenerator) for module in pair]
    assert results[0] == results[1]
    assert results[0][0] == ("returned", ("UniCodeGenerator", results[0][0][1][1]))
    stored = [name for name, _ in results[0][0][1][1]]
    assert stored == ["prefix_date", "random_length", "charset", "separator"]


@pytest.mark.parametrize("change", CHANGES, ids=lambda change: change.__name__)
def test_construction_matches_after_a_change_made_after_the_first_call(pair, change):
    results = []
    for module in pair:
        cls = module.UniCodeGenerator
        events = []
        before = constructions(cls)
        changed = outcome(change, cls, events)
        after = constructions(cls)
        results.append((before, changed, after, events))
    assert results[0] == results[1]
    before, changed, after, events = results[0]
    if change is set_other_attributes:
        assert changed == ("returned", {})
    # Where the change took, construction did not go on as before: it gave
    # other results or called the new code. New bases need not change it
    # (3.15 accepts a base that earlier versions refuse as incompatible).
    if changed[0] == "returned" and change not in (
        set_other_attributes,
        assign_bases,
        assign_incompatible_bases,
    ):
        assert after != before or events


def subclass_constructions(module, events):
    base = module.UniCodeGenerator

    class WithInit(base):
        def __init__(self, *args, **kwargs):
            events.append(("subclass init", args))
            super().__init__(*args, **kwargs)

    class Meta(type):
        def __call__(cls, *args, **kwargs):
            events.append(("meta call", args))
            return super().__call__(*args, **kwargs)

    plain = type("Plain", (base,), {})
    with_meta = Meta("WithMeta", (base,), {})
    results = []
    for cls in (WithInit, plain, with_meta):
        base()  # the base's own path runs between the subclass calls
        results.append(constructions(cls))
    Meta.__call__ = lambda cls, *args, **kwargs: ("replaced meta call", args)
    results.append(constructions(with_meta))
    base.__init__ = lambda self, *args, **kwargs: events.append(("base init replaced", args))
    results.append([constructions(cls) for cls in (WithInit, plain, base)])
    return results


def test_subclasses_construct_as_their_own_classes(fresh_module, twin):
    """Subclasses take the interpreter's path: their own __init__, a
    metaclass __call__, and the base's __init__ as it is at each call."""
    results = []
    for module in (fresh_module(), twin()):
        events = []
        results.append((subclass_constructions(module, events), events))
    assert results[0] == results[1]
    assert ("subclass init", ()) in results[0][1]
    assert ("base init replaced", ()) in results[0][1]


def test_failures_inside_init_keep_their_entries(fresh_module, twin):
    """A failing store in __init__, reached through the class call, reports
    the store's line; a subclass's __setattr__ makes it fail."""
    results = []
    for module in (fresh_module(), twin()):

        class Refusing(module.UniCodeGenerator):
            def __setattr__(self, name, value):
                if name == "charset":
                    raise LookupError(name)
                object.__setattr__(self, name, value)

        cls = module.UniCodeGenerator
        results.append((outcome(Refusing), outcome(lambda cls=cls: describe(cls()))))
    assert results[0] == results[1]
    assert results[0][0][1][2][-1] == ("__init__", 62)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="type watchers came with 3.12")
def test_a_change_is_seen_by_every_module_object_separately(fresh_module):
    """Each module object guards its own class: changing one leaves the other
    on its path, and a class whose module object is no longer referenced
    still follows changes."""
    first, second = fresh_module(), fresh_module()
    first.UniCodeGenerator.__init__ = lambda self: None
    assert vars(first.UniCodeGenerator()) == {}
    assert len(vars(second.UniCodeGenerator())) == 4
    cls = second.UniCodeGenerator
    del second
    import gc

    gc.collect()
    cls.__init__ = lambda self, value: setattr(self, "value", value)
    assert vars(cls(3)) == {"value": 3}
