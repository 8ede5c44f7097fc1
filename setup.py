"""Builds the kelo_core extension with the project's CMake build and installs it
together with its data folder (kelo_core/sample_data) beside the module file."""
import os
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = self.get_ext_fullpath(ext.name)
        jobs = str(os.cpu_count() or 2)
        prebuilt = os.environ.get("KELO_BUILD_DIR")
        if prebuilt:
            # A tree configured and built by scripts/build.sh: bring its module up to date and
            # install that file, instead of compiling the whole extension a second time.
            build_dir = os.path.abspath(prebuilt)
            if not os.path.isfile(os.path.join(build_dir, "CMakeCache.txt")):
                raise RuntimeError("KELO_BUILD_DIR=%s is not a configured build tree "
                                   "(run scripts/build.sh first)" % prebuilt)
            subprocess.check_call(["cmake", "--build", build_dir, "--target", "kelo_core",
                                   "-j", jobs])
            built = os.path.join(build_dir, "kelo_core" + sysconfig.get_config_var("EXT_SUFFIX"))
            os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
            shutil.copy2(built, target)
            return
        out_dir = os.path.abspath(os.path.dirname(target))
        build_dir = os.path.join(os.path.abspath(self.build_temp), "cmake")
        os.makedirs(build_dir, exist_ok=True)
        subprocess.check_call([
            "cmake", "-S", HERE, "-B", build_dir,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DPython_EXECUTABLE=" + sys.executable,
            "-DKELO_BUILD_TESTS=OFF", "-DKELO_BUILD_BENCH=OFF",
            "-DCMAKE_LIBRARY_OUTPUT_DIRECTORY=" + out_dir,
        ])
        subprocess.check_call(["cmake", "--build", build_dir, "--target", "kelo_core", "-j", jobs])

setup(
    name="kelo_core",
    version="1.2.4",
    description="Finds and reduces bias in tabular machine-learning data and models",
    ext_modules=[CMakeExtension("kelo_core")],
    # The data folder kelo_core/ sits beside the module file; it holds no Python code, and
    # the extension module takes precedence over it on import.
    packages=["kelo_core"],
    package_dir={"kelo_core": "kelo_core_data"},
    package_data={"kelo_core": ["sample_data/*"]},
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
    python_requires=">=3.9",
)
