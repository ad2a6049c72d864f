"""Installs the cpci package: `pip install ./python` (no compiled part; libcpci.so.1 comes from
the libcpci1 package or a build, see docs/python.md)."""

import re
from pathlib import Path

from setuptools import setup

here = Path(__file__).resolve().parent
version = re.search(r'^__version__ = "([^"]+)"', (here / "cpci" / "__init__.py").read_text(),
                    re.M).group(1)

setup(
    name="cpci",
    version=version,
    description="Data providers for the monitoring agent in Python, over libcpci",
    long_description=(here / "README.md").read_text(),
    long_description_content_type="text/markdown",
    license="Apache-2.0",
    python_requires=">=3.9",
    packages=["cpci"],
    package_data={"cpci": ["py.typed"]},
    zip_safe=False,
)
