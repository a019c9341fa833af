import inspect
import subprocess
import sys

import pytest

import glem
import glem.sklearn

# Their docstrings are fixed one-liners of the native module.
FIXED_DOCSTRINGS = {"compute_pairwise_target", "centroid_fps", "medoid_fps"}


def own_text(obj):
    """The docstring without the signature line the native module puts first."""
    doc = inspect.getdoc(obj) or ""
    first, _, rest = doc.partition("\n")
    return rest.strip() if "(" in first and first.endswith(tuple("abcdefghijklmnopqrstuvwxyz]")) else doc


def takes_arguments(function):
    """Whether a function has parameters besides self, from its signature or
    from the native module's signature line."""
    try:
        return any(name != "self" for name in inspect.signature(function).parameters)
    except ValueError:
        line = inspect.getdoc(function).splitlines()[0]
        return ", " in line or "(self" not in line and "()" not in line


def documented_objects():
    """Public classes and functions, and the public methods of the classes;
    attributes are described in their class's docstring."""
    for module in (glem, glem.sklearn):
        for name in module.__all__:
            obj = getattr(module, name)
            if callable(obj) and name not in FIXED_DOCSTRINGS:
                yield f"{module.__name__}.{name}", obj
            if inspect.isclass(obj):
                for member_name, member in vars(obj).items():
                    if not member_name.startswith("_") and callable(member) and not inspect.isclass(member):
                        yield f"{module.__name__}.{name}.{member_name}", getattr(obj, member_name)


@pytest.mark.parametrize("name, obj", list(documented_objects()), ids=lambda v: v if isinstance(v, str) else "")
def test_every_public_function_and_class_is_documented(name, obj):
    text = own_text(obj)
    assert len(text) > 30, name
    if inspect.isclass(obj):
        assert any(section in text for section in ("Parameters", "Attributes", "Settings")), name
    elif takes_arguments(obj):
        assert "Parameters" in text and "Returns" in text, name


def test_core_package_imports_without_the_optional_dependencies():
    blocked = "; ".join(f"sys.modules[{m!r}] = None" for m in ("sklearn", "imblearn", "pandas", "matplotlib"))
    code = (
        f"import sys; {blocked}\n"
        "import glem; glem.GLEM().fit([[0.0, 1.0], [1.0, 0.0], [2.0, 2.0]])\n"
        "try:\n    import glem.sklearn\nexcept ImportError as e:\n    print(e)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "pip install 'glem[sklearn]'" in result.stdout
